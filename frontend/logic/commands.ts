// Generated from src/ipc/commands.json by scripts/commands.mjs; edit the manifest and run
// `node scripts/commands.mjs ts`, not this file.

/** A JSON object as a command sends or answers it. */
export type JsonObject = { readonly [key: string]: unknown };

/** method, command, argument keys in the order they are sent, keys sent as null when left out. */
export const COMMANDS = [
  ['diagLog', 'diag_log', ['line'], []],
  ['stateGet', 'state_get', [], []],
  ['stateSet', 'state_set', ['state'], []],
  ['windowShow', 'window_show', [], []],
  ['openAuthorize', 'open_authorize', ['url'], []],
  ['openExportPage', 'open_export_page', ['url'], []],
  ['openDownload', 'open_download', ['url'], []],
  ['updateCheck', 'update_check', [], []],
  ['updateDownload', 'update_download', [], []],
  ['updateInstall', 'update_install', ['version'], []],
  ['updateOpenDownload', 'update_open_download', ['url', 'sha256'], []],
  ['deviceKeyCreate', 'device_key_create', [], []],
  ['deviceKeyCommit', 'device_key_commit', [], []],
  ['deviceKeyForget', 'device_key_forget', [], []],
  ['deviceKeySign', 'device_key_sign', ['message'], []],
  ['biometricStatus', 'biometric_status', [], []],
  ['biometricVerify', 'biometric_verify', ['reason'], []],
  ['clipboardCopySecret', 'clipboard_copy_secret', ['value', 'clearAfterSeconds'], []],
  ['localItemsList', 'local_items_list', [], []],
  ['localItemSave', 'local_item_save', ['item'], []],
  ['localItemReveal', 'local_item_reveal', ['id', 'field'], []],
  ['localItemOpen', 'local_item_open', ['id'], []],
  ['localItemDelete', 'local_item_delete', ['id'], []],
  ['localFilePick', 'local_file_pick', [], []],
  ['localFileAdd', 'local_file_add', ['itemId', 'token'], []],
  ['localFileRemove', 'local_file_remove', ['itemId', 'fileId'], []],
  ['localFileOpen', 'local_file_open', ['itemId', 'fileId'], []],
  ['localFilesClose', 'local_files_close', [], []],
  ['localCacheList', 'local_cache_list', [], []],
  ['localCachePut', 'local_cache_put', ['itemId', 'attachmentId', 'name', 'content'], []],
  ['localCacheOpen', 'local_cache_open', ['itemId', 'attachmentId'], []],
  ['localCacheEvict', 'local_cache_evict', ['itemId', 'keep'], []],
  ['localCacheClear', 'local_cache_clear', [], []],
  ['localFileTake', 'local_file_take', ['token', 'maxBytes'], []],
  ['localFileExport', 'local_file_export', ['itemId', 'fileId', 'maxBytes'], []],
  ['localFileAddBytes', 'local_file_add_bytes', ['itemId', 'name', 'content'], []],
  ['localOpenBytes', 'local_open_bytes', ['name', 'content'], []],
  ['shareHistoryState', 'share_history_state', [], []],
  ['shareHistoryApply', 'share_history_apply', ['ownerUserId', 'scopes', 'scope', 'page'], []],
  ['shareHistoryList', 'share_history_list', ['ownerUserId', 'query'], []],
  ['shareHistoryClear', 'share_history_clear', [], []],
  ['loopbackListen', 'loopback_listen', [], []],
  ['loopbackWait', 'loopback_wait', ['connected', 'connectFailed'], []],
  ['agentAccessList', 'agent_access_list', [], []],
  ['agentGrantAdd', 'agent_grant_add', ['grant'], []],
  ['agentGrantRevoke', 'agent_grant_revoke', ['id'], []],
  ['agentGrantsMigrate', 'agent_grants_migrate', ['grants'], []],
  ['agentPairingForget', 'agent_pairing_forget', ['id'], []],
  ['agentChannelAnswer', 'agent_channel_answer', ['id', 'allow'], []],
  ['agentChannelLockState', 'agent_channel_lock_state', ['unlocked', 'seconds'], []],
  ['agentConnectAnswer', 'agent_connect_answer', ['id', 'handed'], []],
  ['agentConnectDeliver', 'agent_connect_deliver', ['id', 'redirectTo'], []],
  ['agentLoopbackListening', 'agent_loopback_listening', ['hostPort'], []],
  ['agentRedirectDeliver', 'agent_redirect_deliver', ['redirectTo'], []],
  ['agentAppInstall', 'agent_app_install', ['href'], []],
  ['claudeApps', 'claude_apps', [], []],
  ['claudeConnect', 'claude_connect', ['kind'], []],
  ['agentConfigs', 'agent_configs', [], []],
  ['agentConfigSwitch', 'agent_config_switch', ['ask'], []],
  ['agentToolsGet', 'agent_tools_get', [], []],
  ['agentToolsSet', 'agent_tools_set', ['on'], []],
  ['secretSendToServer', 'secret_send_to_server', ['ask'], []],
  ['sshTerminalSession', 'ssh_terminal_session', ['session', 'seconds'], []],
  ['sshServers', 'ssh_servers', ['session'], []],
  ['sshTerminalSet', 'ssh_terminal_set', ['on', 'session'], []],
  ['sshHostTrust', 'ssh_host_trust', ['itemId', 'action', 'session', 'mode', 'pasted'], ['mode', 'pasted']],
  ['sshTerminalStatus', 'ssh_terminal_status', [], []],
  ['agentConnection', 'agent_connection', [], []],
  ['agentDisconnect', 'agent_disconnect', [], []],
] as const;

/** Every command of the program, with where it runs (the bridge's and the ones called outside it). */
export const RUNS: Readonly<Record<string, 'main' | 'task' | 'pool' | 'blocking'>> = {
  diag_log: 'main',
  state_get: 'main',
  state_set: 'main',
  platform_target: 'main',
  window_show: 'main',
  open_authorize: 'task',
  open_export_page: 'task',
  open_download: 'main',
  update_check: 'task',
  update_download: 'task',
  update_install: 'task',
  update_open_download: 'task',
  device_key_create: 'main',
  device_key_commit: 'main',
  device_key_forget: 'main',
  device_key_sign: 'main',
  biometric_status: 'pool',
  biometric_verify: 'pool',
  clipboard_copy_secret: 'task',
  local_items_list: 'main',
  local_item_save: 'main',
  local_item_reveal: 'main',
  local_item_open: 'main',
  local_item_delete: 'main',
  local_file_pick: 'task',
  local_file_add: 'blocking',
  local_file_remove: 'main',
  local_file_open: 'blocking',
  local_files_close: 'main',
  local_cache_list: 'main',
  local_cache_put: 'blocking',
  local_cache_open: 'blocking',
  local_cache_evict: 'main',
  local_cache_clear: 'main',
  local_file_take: 'blocking',
  local_file_export: 'blocking',
  local_file_add_bytes: 'blocking',
  local_open_bytes: 'blocking',
  share_history_state: 'main',
  share_history_apply: 'main',
  share_history_list: 'main',
  share_history_clear: 'main',
  loopback_listen: 'task',
  loopback_wait: 'task',
  agent_access_list: 'main',
  agent_grant_add: 'main',
  agent_grant_revoke: 'main',
  agent_grants_migrate: 'main',
  agent_pairing_forget: 'main',
  agent_channel_answer: 'main',
  agent_channel_lock_state: 'main',
  agent_connect_answer: 'main',
  agent_connect_deliver: 'task',
  agent_loopback_listening: 'task',
  agent_redirect_deliver: 'task',
  agent_app_install: 'task',
  claude_apps: 'main',
  claude_connect: 'main',
  agent_configs: 'main',
  agent_config_switch: 'main',
  agent_tools_get: 'main',
  agent_tools_set: 'main',
  secret_send_to_server: 'pool',
  ssh_terminal_session: 'main',
  ssh_servers: 'task',
  ssh_terminal_set: 'task',
  ssh_host_trust: 'task',
  ssh_terminal_status: 'main',
  agent_connection: 'pool',
  agent_disconnect: 'pool',
};

/** The command methods, typed by the manifest. */
export interface NativeCommands {
  /** `diag_log` */
  diagLog(line: string): Promise<null>;
  /** `state_get`: answers DeviceState. */
  stateGet(): Promise<JsonObject | null>;
  /** `state_set` */
  stateSet(state?: object | null): Promise<null>;
  /** `window_show` */
  windowShow(): Promise<null>;
  /** `open_authorize` */
  openAuthorize(url: string): Promise<null>;
  /** `open_export_page` */
  openExportPage(url: string): Promise<null>;
  /** `open_download` */
  openDownload(url: string): Promise<null>;
  /** `update_check`: answers UpdateCheckAnswer. */
  updateCheck(): Promise<JsonObject>;
  /** `update_download` */
  updateDownload(): Promise<null>;
  /** `update_install` */
  updateInstall(version?: string | null): Promise<null>;
  /** `update_open_download` */
  updateOpenDownload(url: string, sha256: string): Promise<null>;
  /** `device_key_create` */
  deviceKeyCreate(): Promise<JsonObject>;
  /** `device_key_commit` */
  deviceKeyCommit(): Promise<null>;
  /** `device_key_forget` */
  deviceKeyForget(): Promise<null>;
  /** `device_key_sign` */
  deviceKeySign(message: string): Promise<string>;
  /** `biometric_status` */
  biometricStatus(): Promise<JsonObject>;
  /** `biometric_verify` */
  biometricVerify(reason: string): Promise<boolean>;
  /** `clipboard_copy_secret` */
  clipboardCopySecret(value: string, clearAfterSeconds: number): Promise<null>;
  /** `local_items_list`: answers a list of ItemSummary. */
  localItemsList(): Promise<unknown[]>;
  /** `local_item_save`: answers ItemSummary. */
  localItemSave(item: object): Promise<JsonObject>;
  /** `local_item_reveal` */
  localItemReveal(id: string, field: string): Promise<unknown>;
  /** `local_item_open` */
  localItemOpen(id: string): Promise<JsonObject>;
  /** `local_item_delete` */
  localItemDelete(id: string): Promise<null>;
  /** `local_file_pick` */
  localFilePick(): Promise<never>;
  /** `local_file_add`: answers ItemSummary. */
  localFileAdd(itemId: string, token: string): Promise<JsonObject>;
  /** `local_file_remove`: answers ItemSummary. */
  localFileRemove(itemId: string, fileId: string): Promise<JsonObject>;
  /** `local_file_open` */
  localFileOpen(itemId: string, fileId: string): Promise<null>;
  /** `local_files_close` */
  localFilesClose(): Promise<null>;
  /** `local_cache_list`: answers a list of CacheView. */
  localCacheList(): Promise<unknown[]>;
  /** `local_cache_put`: answers CacheView. */
  localCachePut(itemId: string, attachmentId: string, name: string, content: string | Uint8Array): Promise<JsonObject>;
  /** `local_cache_open` */
  localCacheOpen(itemId: string, attachmentId: string): Promise<null>;
  /** `local_cache_evict`: answers a list of CacheView. */
  localCacheEvict(itemId: string, keep: readonly unknown[]): Promise<unknown[]>;
  /** `local_cache_clear` */
  localCacheClear(): Promise<null>;
  /** `local_file_take`: answers FileContent. */
  localFileTake(token: string, maxBytes: number): Promise<JsonObject>;
  /** `local_file_export`: answers FileContent. */
  localFileExport(itemId: string, fileId: string, maxBytes: number): Promise<JsonObject>;
  /** `local_file_add_bytes`: answers ItemSummary. */
  localFileAddBytes(itemId: string, name: string, content: string | Uint8Array): Promise<JsonObject>;
  /** `local_open_bytes` */
  localOpenBytes(name: string, content: string | Uint8Array): Promise<null>;
  /** `share_history_state` */
  shareHistoryState(): Promise<JsonObject>;
  /** `share_history_apply` */
  shareHistoryApply(ownerUserId: string, scopes: readonly unknown[], scope: string, page: object): Promise<JsonObject>;
  /** `share_history_list` */
  shareHistoryList(ownerUserId: string, query: object): Promise<JsonObject>;
  /** `share_history_clear` */
  shareHistoryClear(): Promise<null>;
  /** `loopback_listen` */
  loopbackListen(): Promise<JsonObject>;
  /** `loopback_wait` */
  loopbackWait(connected: string, connectFailed: string): Promise<string>;
  /** `agent_access_list`: answers AgentAccessList. */
  agentAccessList(): Promise<JsonObject>;
  /** `agent_grant_add`: answers StoredGrant. */
  agentGrantAdd(grant: object): Promise<JsonObject>;
  /** `agent_grant_revoke` */
  agentGrantRevoke(id: string): Promise<unknown>;
  /** `agent_grants_migrate` */
  agentGrantsMigrate(grants: readonly unknown[]): Promise<unknown>;
  /** `agent_pairing_forget` */
  agentPairingForget(id: string): Promise<unknown>;
  /** `agent_channel_answer` */
  agentChannelAnswer(id: string, allow: boolean): Promise<unknown>;
  /** `agent_channel_lock_state` */
  agentChannelLockState(unlocked: boolean, seconds: number): Promise<null>;
  /** `agent_connect_answer` */
  agentConnectAnswer(id: string, handed: boolean): Promise<unknown>;
  /** `agent_connect_deliver` */
  agentConnectDeliver(id: string, redirectTo: string): Promise<unknown>;
  /** `agent_loopback_listening` */
  agentLoopbackListening(hostPort: string): Promise<boolean>;
  /** `agent_redirect_deliver` */
  agentRedirectDeliver(redirectTo: string): Promise<unknown>;
  /** `agent_app_install` */
  agentAppInstall(href: string): Promise<unknown>;
  /** `claude_apps` */
  claudeApps(): Promise<unknown[]>;
  /** `claude_connect` */
  claudeConnect(kind: string): Promise<JsonObject>;
  /** `agent_configs` */
  agentConfigs(): Promise<unknown[]>;
  /** `agent_config_switch` */
  agentConfigSwitch(ask: object): Promise<unknown>;
  /** `agent_tools_get`: answers AgentTools. */
  agentToolsGet(): Promise<JsonObject>;
  /** `agent_tools_set`: answers AgentTools. */
  agentToolsSet(on: boolean): Promise<JsonObject>;
  /** `secret_send_to_server` */
  secretSendToServer(ask: object): Promise<unknown>;
  /** `ssh_terminal_session` */
  sshTerminalSession(session: string | null, seconds: number): Promise<null>;
  /** `ssh_servers` */
  sshServers(session: string): Promise<never>;
  /** `ssh_terminal_set` */
  sshTerminalSet(on: boolean, session: string): Promise<never>;
  /** `ssh_host_trust` */
  sshHostTrust(itemId: string, action: string, session: string, mode?: string | null, pasted?: string | boolean | null): Promise<never>;
  /** `ssh_terminal_status` */
  sshTerminalStatus(): Promise<JsonObject>;
  /** `agent_connection` */
  agentConnection(): Promise<JsonObject>;
  /** `agent_disconnect` */
  agentDisconnect(): Promise<null>;
}
