// The server tier of this build: the identity server's hosts are fixed
// settings of the build (the test build names the local double under .test).

export interface Tier {
  id: string;
  label: string;
  appName: string;
  console: string;
  api: string;
  accountHost: string;
  mcpServer: string;
  connected: string;
  connectFailed: string;
  feed: string;
}

export interface BuildHosts { console: string; api: string; account: string; download: string }

export const PRODUCTION_HOSTS: BuildHosts = {
  console: 'console.orbiline.example', api: 'api.orbiline.example',
  account: 'account.orbiline.example', download: 'download.orbiline.example',
};

export function makeTier(hosts: BuildHosts): Tier {
  const console = `https://${hosts.console}`;
  const accountHost = `https://${hosts.account}`;
  return {
    id: 'production', label: 'Production', appName: 'Quorel Vidor',
    console, api: `https://${hosts.api}`, accountHost,
    mcpServer: `${console}/mcp/credentials`,
    connected: `${accountHost}/connected`,
    connectFailed: `${accountHost}/connect-failed`,
    feed: `https://${hosts.download}`,
  };
}

const HOST_KEYS = ['console', 'api', 'account', 'download'] as const;
const hostName = (v: unknown): v is string => typeof v === 'string' && /^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?$/.test(v);

/**
 * The hosts of the build the page is embedded in: the shell defines them as
 * `quorelBuildHosts` before any page script runs, from the native build's
 * settings. Outside the shell (or with a malformed record) the production
 * placeholders apply.
 */
export function buildHosts(scope: unknown = globalThis): BuildHosts {
  const h = (scope as { quorelBuildHosts?: unknown } | null | undefined)?.quorelBuildHosts as Record<string, unknown> | undefined;
  if (!h || typeof h !== 'object' || !HOST_KEYS.every((k) => hostName(h[k]))) return PRODUCTION_HOSTS;
  return { console: h.console as string, api: h.api as string, account: h.account as string, download: h.download as string };
}

export const TIER: Tier = makeTier(buildHosts());
export const TIERS: readonly Tier[] = [TIER];

export function tierByApi(api: string | null | undefined, tiers: readonly Tier[] = TIERS): Tier | undefined {
  return tiers.find((t) => t.api === api);
}

export function tierLabel(api: string | null | undefined, tiers: readonly Tier[] = TIERS): string {
  const t = api ? tierByApi(api, tiers) : undefined;
  return t ? `Connected to: ${t.label}` : 'Not connected';
}

/** The remote MCP address to show: the server's, when it is an https address on the tier's own hosts. */
export function mcpAddress(tier: Tier, address: unknown): string {
  if (typeof address !== 'string') return tier.mcpServer;
  try {
    const u = new URL(address);
    const origins = [new URL(tier.console).origin, new URL(tier.accountHost).origin];
    if (u.protocol === 'https:' && origins.includes(u.origin) && u.search === '' && u.hash === '' && !address.includes('?') && !address.includes('#')) {
      return u.toString();
    }
  } catch { /* not an address */ }
  return tier.mcpServer;
}

export function claudeHttpLine(tier: Tier, address: string = tier.mcpServer): string {
  return `claude mcp add --transport http quorel-vault ${address}`;
}
