// The one way the front end reaches the native side: the shell's invoke and
// listen functions wrapped into camelCase methods. No other module spells a
// command or event name.

/** The shell's global API object, as the window's start-up script installs it. */
export interface ShellApi {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): unknown;
}

// method, command, argument keys in the order they are sent.
const COMMANDS = [
  ['deviceKeyCreate', 'device_key_create', []],
  ['deviceKeyCommit', 'device_key_commit', []],
  ['deviceKeySign', 'device_key_sign', ['message']],
  ['deviceKeyForget', 'device_key_forget', []],
  ['stateGet', 'state_get', []],
  ['stateSet', 'state_set', ['state']],
  ['clipboardCopySecret', 'clipboard_copy_secret', ['value', 'clearAfterSeconds']],
  ['loopbackListen', 'loopback_listen', []],
  ['loopbackWait', 'loopback_wait', ['connected', 'connectFailed']],
  ['openAuthorize', 'open_authorize', ['url']],
  ['updateCheck', 'update_check', []],
  ['updateDownload', 'update_download', []],
  ['updateInstall', 'update_install', ['version']],
  ['openDownload', 'open_download', ['url']],
  ['updateOpenDownload', 'update_open_download', ['url', 'sha256']],
  ['biometricStatus', 'biometric_status', []],
  ['biometricVerify', 'biometric_verify', ['reason']],
  ['diagLog', 'diag_log', ['line']],
  ['localItemsList', 'local_items_list', []],
  ['localItemSave', 'local_item_save', ['item']],
  ['localItemReveal', 'local_item_reveal', ['id', 'field']],
  ['localItemOpen', 'local_item_open', ['id']],
  ['localItemDelete', 'local_item_delete', ['id']],
  ['localFilePick', 'local_file_pick', []],
  ['localFileAdd', 'local_file_add', ['itemId', 'token']],
  ['localFileRemove', 'local_file_remove', ['itemId', 'fileId']],
  ['localFileOpen', 'local_file_open', ['itemId', 'fileId']],
  ['localFilesClose', 'local_files_close', []],
  ['localCacheList', 'local_cache_list', []],
  ['localCachePut', 'local_cache_put', ['itemId', 'attachmentId', 'name', 'content']],
  ['localCacheOpen', 'local_cache_open', ['itemId', 'attachmentId']],
  ['localCacheEvict', 'local_cache_evict', ['itemId', 'keep']],
  ['localCacheClear', 'local_cache_clear', []],
  ['localFileTake', 'local_file_take', ['token', 'maxBytes']],
  ['localFileExport', 'local_file_export', ['itemId', 'fileId', 'maxBytes']],
  ['localFileAddBytes', 'local_file_add_bytes', ['itemId', 'name', 'content']],
  ['localOpenBytes', 'local_open_bytes', ['name', 'content']],
  ['shareHistoryState', 'share_history_state', []],
  ['shareHistoryApply', 'share_history_apply', ['ownerUserId', 'scopes', 'scope', 'page']],
  ['shareHistoryList', 'share_history_list', ['ownerUserId', 'query']],
  ['shareHistoryClear', 'share_history_clear', []],
  ['openExportPage', 'open_export_page', ['url']],
  ['windowShow', 'window_show', []],
  ['agentConnectAnswer', 'agent_connect_answer', ['id', 'handed']],
  ['agentConnectDeliver', 'agent_connect_deliver', ['id', 'redirectTo']],
  ['agentLoopbackListening', 'agent_loopback_listening', ['hostPort']],
  ['agentRedirectDeliver', 'agent_redirect_deliver', ['redirectTo']],
  ['agentAppInstall', 'agent_app_install', ['href']],
  ['claudeApps', 'claude_apps', []],
  ['claudeConnect', 'claude_connect', ['kind']],
  ['agentConfigs', 'agent_configs', []],
  ['agentConfigSwitch', 'agent_config_switch', ['ask']],
  ['agentConnection', 'agent_connection', []],
  ['agentDisconnect', 'agent_disconnect', []],
  ['secretSendToServer', 'secret_send_to_server', ['ask']],
  ['sshTerminalSession', 'ssh_terminal_session', ['session', 'seconds']],
  ['sshServers', 'ssh_servers', ['session']],
  ['sshTerminalSet', 'ssh_terminal_set', ['on', 'session']],
  ['sshHostTrust', 'ssh_host_trust', ['itemId', 'action', 'session', 'mode', 'pasted']],
  ['sshTerminalStatus', 'ssh_terminal_status', []],
  ['agentAccessList', 'agent_access_list', []],
  ['agentGrantAdd', 'agent_grant_add', ['grant']],
  ['agentGrantRevoke', 'agent_grant_revoke', ['id']],
  ['agentGrantsMigrate', 'agent_grants_migrate', ['grants']],
  ['agentPairingForget', 'agent_pairing_forget', ['id']],
  ['agentChannelAnswer', 'agent_channel_answer', ['id', 'allow']],
  ['agentChannelLockState', 'agent_channel_lock_state', ['unlocked', 'seconds']],
  ['agentToolsGet', 'agent_tools_get', []],
  ['agentToolsSet', 'agent_tools_set', ['on']],
] as const;

// Arguments that are sent as null when the caller leaves them out.
const NULL_WHEN_ABSENT: Record<string, readonly string[]> = { sshHostTrust: ['mode', 'pasted'] };

type Row = (typeof COMMANDS)[number];
type MethodName = Row[0];
export type CommandMethod = (...args: unknown[]) => Promise<unknown>;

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

/** The bridge object: one method per command (arguments in the table's order) and the event methods. */
export type NativeBridge = { [K in Exclude<MethodName, 'deviceKeySign'>]: CommandMethod } & NativeEvents & {
  deviceKeySign(message: string): Promise<unknown>;
};

/** Readers that some methods apply to their answer before handing it on (the models that own them supply them). */
export interface AnswerReaders {
  terminalStatus?: (value: unknown) => unknown | null;
  agentTools?: (value: unknown) => unknown | null;
}

const READ_THROUGH: Record<string, { reader: keyof AnswerReaders; error: string }> = {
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
  for (const [method, command, keys] of COMMANDS) {
    const nullable = NULL_WHEN_ABSENT[method] ?? [];
    const through = READ_THROUGH[method];
    bridge[method] = async (...values: unknown[]) => {
      const args: Record<string, unknown> = {};
      keys.forEach((key, i) => {
        if (i < values.length && values[i] !== undefined) args[key] = values[i];
        else if (nullable.includes(key)) args[key] = null;
      });
      const answer = keys.length === 0 ? await shell.invoke(command) : await shell.invoke(command, args);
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
export const COMMAND_TABLE: readonly (readonly [string, string, readonly string[]])[] = COMMANDS;
