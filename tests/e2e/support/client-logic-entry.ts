// The client logic a window test runs inside the page, bundled by the test
// (the page's own script does not export it).
export { runPairing, pairLogLine } from '../../../frontend/logic/pairing';
export { nativeBridge } from '../../../frontend/logic/native';
export { TIER } from '../../../frontend/logic/tier';
