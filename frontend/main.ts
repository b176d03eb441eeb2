// The window's script module. The bootstrap builds the native bridge, asks
// the shell for the platform, and hands the page to the main controller.
import './styles/index.css';
import { app_controller } from './app/controller';
import { nativeBridge, type ShellApi } from './logic/native';

async function bootstrap(): Promise<void> {
  const shell = (globalThis as { quorelShell?: ShellApi }).quorelShell;
  // Outside the desktop app this throws and nothing is drawn.
  const bridge = nativeBridge(shell);
  const platform = await (shell as ShellApi).invoke('platform_target');
  await app_controller(document, bridge, (platform ?? {}) as Record<string, unknown>);
}

bootstrap().catch((e) => {
  const root = document.getElementById('app');
  if (root) root.dataset.phase = 'failed';
  console.error(e);
});
