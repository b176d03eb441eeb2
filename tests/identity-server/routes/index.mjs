// Every area of the double registers its routes here, in one place.
import * as control from './control.mjs';
import * as oauth from './oauth.mjs';
import * as pages from './pages.mjs';
import * as desktopPairing from './desktop-pairing.mjs';
import * as desktopVault from './desktop-vault.mjs';
import * as desktopAgents from './desktop-agents.mjs';
import * as desktopHistory from './desktop-history.mjs';
import * as mcpCredentials from './mcp-credentials.mjs';
// Last: its one-segment GET route must not shadow another area's path.
import * as downloads from './downloads.mjs';

export const areas = [control, oauth, pages, desktopPairing, desktopVault, desktopAgents, desktopHistory, mcpCredentials, downloads];
