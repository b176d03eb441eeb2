// The one way the front end reaches the native side: the shell's invoke and
// listen functions wrapped into camelCase methods. No other module spells a
// command or event name. The commands, their arguments and answers come from
// the command manifest (src/ipc/commands.json) through ./commands.

import { COMMANDS, type JsonObject, type NativeCommands } from './commands';

/** The shell's global API object, as the window's start-up script installs it. */
export interface ShellApi {
  /** `rawBytes`: the answer's file bytes as Uint8Arrays rather than base64 text. */
  invoke(command: string, args?: Record<string, unknown>, options?: { rawBytes?: boolean }): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): unknown;
}


export interface NativeEvents {
  onLock(handler: (reason: unknown) => void): unknown;
  onWindow(handler: (visible: boolean) => void): unknown;
  onFilesDropped(handler: (paths: unknown) => void): unknown;
  onAgentConnect(handler: (payload: unknown) => void): unknown;
  onAgentTap(handler: (text: string | null) => void): unknown;
  onSshRefused(handler: (payload: unknown) => void): unknown;
  onAgentPrompt(handler: (payload: unknown) => void): unknown;
  onAgentLocked(handler: (agent: string) => void): unknown;
  onAgentChanged(handler: () => void): unknown;
}

// Commands whose answer carries a file, which these flows hand on as bytes.
type FileAnswerMethod = 'localFileTake' | 'localFileExport';
const FILE_ANSWERS: readonly string[] = ['localFileTake', 'localFileExport'] satisfies FileAnswerMethod[];

/**
 * The same commands answering the file's bytes as a Uint8Array (`content`),
 * for a flow that sends them on as they are: 50 MB are then never spelled in
 * base64 and read back. A shell that cannot send bytes apart answers base64
 * text there instead.
 */
export type FileBytesMethods = {
  [K in FileAnswerMethod as `${K}Bytes`]: (...args: Parameters<NativeCommands[K]>) => Promise<JsonObject>;
};

/** The bridge object: one method per command (arguments in the manifest's order) and the event methods. */
export type NativeBridge = Omit<NativeCommands, ReadThroughMethod> &
  { [K in ReadThroughMethod]: (...args: Parameters<NativeCommands[K]>) => Promise<unknown> } & FileBytesMethods & NativeEvents;

/** Readers that some methods apply to their answer before handing it on (the models that own them supply them). */
export interface AnswerReaders {
  terminalStatus?: (value: unknown) => unknown | null;
  agentTools?: (value: unknown) => unknown | null;
}

// Methods whose answer is what the given reader makes of the command's answer.
type ReadThroughMethod = 'sshServers' | 'sshTerminalSet' | 'sshTerminalStatus' | 'agentToolsGet' | 'agentToolsSet';

const READ_THROUGH: Record<ReadThroughMethod, { reader: keyof AnswerReaders; error: string }> = {
  sshServers: { reader: 'terminalStatus', error: 'The app’s ssh setup answered in a shape this window does not read.' },
  sshTerminalSet: { reader: 'terminalStatus', error: 'The app’s ssh setup answered in a shape this window does not read.' },
  sshTerminalStatus: { reader: 'terminalStatus', error: 'The app’s ssh setup answered in a shape this window does not read.' },
  agentToolsGet: { reader: 'agentTools', error: 'The app’s agent tools answered in a shape this window does not read.' },
  agentToolsSet: { reader: 'agentTools', error: 'The app’s agent tools answered in a shape this window does not read.' },
};

/** The shell object the window installs, when there is one. */
function globalShell(): ShellApi | undefined {
  return (globalThis as { quorelShell?: ShellApi }).quorelShell;
}

/** Wraps the shell's invoke and listen; fails when the page does not run inside the desktop app. */
export function nativeBridge(shell: ShellApi | undefined = globalShell(), readers: AnswerReaders = {}): NativeBridge {
  if (!shell || typeof shell.invoke !== 'function' || typeof shell.listen !== 'function') {
    throw new Error('Quorel Vidor runs inside its desktop app.');
  }
  const bridge: Record<string, unknown> = {};
  for (const [method, command, keys, nullable] of COMMANDS) {
    const through = (READ_THROUGH as Record<string, (typeof READ_THROUGH)[ReadThroughMethod] | undefined>)[method];
    const argsOf = (values: unknown[]) => {
      const args: Record<string, unknown> = {};
      keys.forEach((key, i) => {
        if (i < values.length && values[i] !== undefined) args[key] = values[i];
        else if ((nullable as readonly string[]).includes(key)) args[key] = null;
      });
      return args;
    };
    if (FILE_ANSWERS.includes(method)) bridge[`${method}Bytes`] = (...values: unknown[]) => shell.invoke(command, argsOf(values), { rawBytes: true });
    bridge[method] = async (...values: unknown[]) => {
      const answer = keys.length === 0 ? await shell.invoke(command) : await shell.invoke(command, argsOf(values));
      if (!through) return answer;
      const read = readers[through.reader];
      if (!read) return answer;
      const value = read(answer);
      if (value === null || value === undefined) throw new Error(through.error);
      return value;
    };
  }
  const on = (event: string, map: (payload: unknown) => unknown) => (handler: (v: never) => void) =>
    shell.listen(event, (payload) => (handler as (v: unknown) => void)(map(payload)));
  Object.assign(bridge, {
    onLock: on('vidor-lock', (p) => p),
    onWindow: on('window-visibility', (p) => p === true),
    onFilesDropped: on('local-files-dropped', (p) => p ?? []),
    onAgentConnect: on('agent-connect', (p) => p),
    onAgentTap: on('agent-tap', (p) => (typeof p === 'string' ? p : null)),
    onSshRefused: on('ssh-refused', (p) => p),
    onAgentPrompt: on('agent-channel-prompt', (p) => p),
    onAgentLocked: on('agent-channel-locked', (p) => {
      const agent = (p as { agent?: unknown } | null)?.agent;
      return typeof agent === 'string' ? agent : '';
    }),
    onAgentChanged: (handler: () => void) => shell.listen('agent-channel-changed', () => handler()),
  });
  return bridge as unknown as NativeBridge;
}

/** Every command method with its command name and argument keys (for tests and the shell's own checks). */
export const COMMAND_TABLE: readonly (readonly [string, string, readonly string[]])[] = COMMANDS.map(
  ([method, command, keys]) => [method, command, keys] as const,
);
