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

// The page's bundler replaces this with the build's hosts; without it the
// production placeholders apply.
declare const __QV_HOSTS__: BuildHosts | undefined;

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

export const TIER: Tier = makeTier(typeof __QV_HOSTS__ !== 'undefined' && __QV_HOSTS__ ? __QV_HOSTS__ : PRODUCTION_HOSTS);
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
