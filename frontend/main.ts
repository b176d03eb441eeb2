// The window's script module: the bootstrap asks the shell for the platform
// and the saved pairing; the screens draw into #app from there.
import './screens/app.css';
import { nativeBridge, type ShellApi } from './logic/native';

const root = document.getElementById('app') as HTMLElement;

function showFatal(text: string): void {
  const line = document.createElement('p');
  line.className = 'win-fatal';
  line.textContent = text;
  root.replaceChildren(line);
}

function osOf(target: unknown): string {
  const t = (target as { target?: unknown } | null)?.target;
  return typeof t === 'string' && /^[a-z]+/.test(t) ? (t.match(/^[a-z]+/) as RegExpMatchArray)[0] : 'unknown';
}

async function start(): Promise<void> {
  const shell = (globalThis as { quorelShell?: ShellApi }).quorelShell;
  let bridge;
  try {
    bridge = nativeBridge(shell);
  } catch (e) {
    showFatal(e instanceof Error ? e.message : String(e));
    return;
  }
  const target = await (shell as ShellApi).invoke('platform_target');
  root.classList.add(`os-${osOf(target)}`);
  const device = await bridge.stateGet();
  // The phase the controller starts in: the vault with a saved pairing, the
  // welcome screen without one. Nothing is drawn before it is known.
  root.dataset.phase = device ? 'app' : 'welcome';
}

start().catch((e) => {
  root.dataset.phase = 'failed';
  console.error(e);
});
