// The message catalogue: dotted keys to English texts. The screens read
// these keys only, always spelled out literally; every other text of the
// screens is written next to the code that shows it. The catalogue is frozen
// once the script has loaded.
import { fill_template } from './kit';

// Texts use the typographic apostrophe, like every other text of the screens.
const GROUPS: Record<string, string>[] = [
  // account.agents
  {
    "account.agents.add_to": "Add to {app}",
    "account.agents.deny": "Deny",
    "account.agents.grants_none": "No agent has access yet.",
    "account.agents.grants_title": "What agents can use",
    "account.agents.pending_body": "{agent} asks to use items from your vault.",
    "account.agents.pending_from": "From {network}",
    "account.agents.pending_title": "Waiting for you",
  },
  // account.consent
  {
    "account.consent.add_network": "Add this network",
    "account.consent.agent": "Agent",
    "account.consent.any_unconfirmed": "Tick the box to allow any network.",
    "account.consent.app": "App",
    "account.consent.applied": "Applied where each item allows it.",
    "account.consent.apply_all": "Apply to all selected",
    "account.consent.approve": "Approve",
    "account.consent.approved_body": "{agent} can now use what you chose.",
    "account.consent.approved_title": "Approved",
    "account.consent.ask_every": "Every time",
    "account.consent.ask_every_hint": "Your phone asks before each use.",
    "account.consent.ask_label": "Your phone",
    "account.consent.ask_locked": "This item’s own setting asks before every use. Change it on the item in your vault.",
    "account.consent.ask_period": "For the approved period",
    "account.consent.ask_period_hint": "This approval covers it until it ends.",
    "account.consent.asking": "Asking your phone…",
    "account.consent.chan.browser": "Browser sign-in",
    "account.consent.chan.db": "Database",
    "account.consent.chan.http": "Web requests",
    "account.consent.chan.shell": "Terminal",
    "account.consent.chan.ssh": "SSH",
    "account.consent.channels": "Through",
    "account.consent.choose_first": "Choose at least one item.",
    "account.consent.clear": "Clear selection",
    "account.consent.conditions": "Conditions",
    "account.consent.denied_body": "Nothing was shared. You can close this page.",
    "account.consent.denied_title": "Not approved",
    "account.consent.dev_any": "Any of my devices",
    "account.consent.dev_this_computer": "Only this computer",
    "account.consent.devices": "Devices",
    "account.consent.every_use": "Ask me on my phone before every use",
    "account.consent.every_use_hint": "Your phone asks each time the agent uses an item.",
    "account.consent.expired_body": "Nothing was shared. Ask the agent to try again.",
    "account.consent.expired_title": "This request ended",
    "account.consent.filter_all": "All",
    "account.consent.filter_profile": "Profile",
    "account.consent.filter_type": "Type",
    "account.consent.filter_vidor": "Vidor",
    "account.consent.items": "What it may use",
    "account.consent.named_itself": "This app named itself. The name is not verified.",
    "account.consent.net_any": "Any network",
    "account.consent.net_any_confirm": "I understand. Allow any network.",
    "account.consent.net_any_warning": "Any network means the agent’s access works from anywhere — also for someone who copied its sign-in. Choose it only for an agent that moves between networks.",
    "account.consent.net_chosen": "Networks I choose",
    "account.consent.net_chosen_hint": "IP ranges, one per line — for example 203.0.113.0/24.",
    "account.consent.net_this": "Only this network ({network})",
    "account.consent.net_this_first_use": "Only the network your agent connects from when it first uses this — we’ll ask again if it changes",
    "account.consent.net_this_plain": "Only the network it asks from",
    "account.consent.network": "Network",
    "account.consent.network_yours": "Your network (this browser)",
    "account.consent.networks": "From which networks",
    "account.consent.new_network": "New network: {where}",
    "account.consent.new_network_body": "{agent} already has access from other networks. Choose what to do with this one.",
    "account.consent.new_network_first_use": "New network: wherever your agent connects from next",
    "account.consent.no_cidr": "Add at least one network, or choose another option.",
    "account.consent.no_items": "Your vault has nothing an agent can use yet.",
    "account.consent.none_match": "No items match.",
    "account.consent.nothing_allowed": "Choose what the agent may do with {title}.",
    "account.consent.page_title": "Approve an agent",
    "account.consent.perm.see": "See its name",
    "account.consent.perm.sign": "Sign with it",
    "account.consent.perm.use": "Use it",
    "account.consent.perm.write": "Update it",
    "account.consent.permissions": "It may",
    "account.consent.place": "Approximate place",
    "account.consent.replace_network": "Replace with this network",
    "account.consent.runs": "Runs",
    "account.consent.runs_hosted": "On the internet",
    "account.consent.runs_local": "On your computer",
    "account.consent.search": "Search items",
    "account.consent.select_all": "Select all in view",
    "account.consent.selected": "Selected: {count}",
    "account.consent.subtitle": "Choose what it may use, how and from where. Your phone approves it. It never sees a secret.",
    "account.consent.title": "{agent} wants to use your vault",
    "account.consent.unavailable.local_agent_only": "Not available to this agent: a server is used only through your own computer (terminal, SSH or database). Add the agent from the Quorel app on your computer (AI agents → Add to …) to use Terminal and SSH.",
    "account.consent.unavailable.no_web_address": "Not available to this agent: this item has no website address. Add the site’s address to the item, or use an agent on your computer.",
    "account.consent.unavailable.not_for_agents": "Agents can’t use this kind of item.",
    "account.consent.unavailable.plaintext_refused": "Not available to this agent: Vidor sends a secret only over https, and this item’s address is http. Ask the site’s owner to serve it over https.",
    "account.consent.waiting_ends": "The request ends after 5 minutes.",
    "account.consent.waiting_number": "Tap this number on your phone",
    "account.consent.waiting_open": "Open Quorel Authenticator on your phone to see the request.",
    "account.consent.waiting_title": "Waiting for your phone",
    "account.consent.waiting_yes_no": "Approve on your phone",
    "account.consent.who": "Who is asking",
    "account.consent.why.hosted_client": "Only for an agent on your computer.",
    "account.consent.why.item_type": "Not for this kind of item.",
    "account.consent.why.not_offered": "Not offered for this item.",
    "account.consent.why.not_owner": "You can use this item but not change it.",
    "account.consent.why.plaintext_refused": "Vidor sends a secret only over https; this item’s address is http.",
  },
  // account.profiles
  {
    "account.profiles.organisation": "Organisation",
    "account.profiles.personal": "Personal",
    "account.profiles.shared": "Shared with me",
  },
  // account.share
  {
    "account.share.bad_cidr": "{value} is not an IP range — write it like 203.0.113.0/24.",
    "account.share.bad_country": "{value} is not a two-letter country code.",
    "account.share.countries": "Countries (optional)",
    "account.share.countries_hint": "Two-letter country codes, separated by commas — for example IN, GB. Leave empty for any country.",
    "account.share.days_30": "30 days",
    "account.share.days_7": "7 days",
    "account.share.days_90": "90 days",
    "account.share.duration": "How long",
    "account.share.until_stopped": "Until I stop it",
  },
  // account.vidor
  {
    "account.vidor.import.lands_in": "Imports into {place}.",
    "account.vidor.v2.account.menu": "Your account",
    "account.vidor.v2.account.profile": "Profile",
    "account.vidor.v2.group.account": "Account",
    "account.vidor.v2.group.connect": "Connect",
    "account.vidor.v2.group.security": "Security",
    "account.vidor.v2.group.vidor": "Vidor",
    "account.vidor.v2.lock.now": "Lock now",
    "account.vidor.v2.nav.activity": "Activity",
    "account.vidor.v2.nav.agents": "AI agents & MCP",
    "account.vidor.v2.nav.all_items": "All items",
    "account.vidor.v2.nav.breach": "Breach monitor",
    "account.vidor.v2.nav.devices": "Devices & browsers",
    "account.vidor.v2.nav.favourites": "Favourites",
    "account.vidor.v2.nav.health": "Health & audit",
    "account.vidor.v2.nav.home": "Home",
    "account.vidor.v2.nav.label": "Vidor and account",
    "account.vidor.v2.nav.off": "Off",
    "account.vidor.v2.nav.on": "On",
    "account.vidor.v2.nav.settings": "Settings",
    "account.vidor.v2.nav.sharing": "Sharing",
    "account.vidor.v2.nav.trash": "Trash",
    "account.vidor.v2.profile.only_personal": "Only you",
    "account.vidor.v2.profile.orgs": "{count} organisations",
    "account.vidor.v2.profile.orgs_one": "1 organisation",
    "account.vidor.v2.search.placeholder": "Search your vault — logins, keys, documents…",
    "account.vidor.v2.waiting.none": "Nothing is waiting for you",
    "account.vidor.v2.waiting.some": "{count} waiting for you",
    "account.vidor.workspace_isolation": "Personal and each organisation are separate workspaces. An item stays in the one it was made in — create a new item there instead.",
  },
];

const CATALOGUE: Readonly<Record<string, string>> = Object.freeze(Object.assign({}, ...GROUPS));
const V2_PREFIX = 'account.vidor.v2.';

/** The text of a key, or the key itself when the catalogue has none. */
function lookup(key: string): string {
  return Object.prototype.hasOwnProperty.call(CATALOGUE, key) ? CATALOGUE[key] : key;
}

export type Translate = (key: string, params?: Record<string, unknown>) => string;

export function translate(key: string, params: Record<string, unknown> = {}): string {
  return fill_template(lookup(key), params);
}

/** The locale is ignored: there is one language. */
export function make_translator(_locale?: string): Translate {
  return translate;
}

/**
 * The second-generation lookup: only the `account.vidor.v2` group; names may
 * hold digits, and a placeholder whose parameter is null or absent stays.
 */
export function translate_v2(key: string, params: Record<string, unknown> = {}): string {
  const text = key.startsWith(V2_PREFIX) ? lookup(key) : key;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(params, name)) return whole;
    const v = params[name];
    return v === null || v === undefined ? whole : String(v);
  });
}

export function catalogueHas(key: string): boolean {
  return Object.prototype.hasOwnProperty.call(CATALOGUE, key);
}
