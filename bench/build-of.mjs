// The build a benchmark ran, from the CMake settings of the folder its
// executable is in: figures count only for a release build with the window.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

export function buildOf(executable) {
  const cache = join(dirname(executable), 'CMakeCache.txt');
  if (!existsSync(cache)) return { known: false, release: false, text: `unknown (no CMakeCache.txt beside ${executable})` };
  const text = readFileSync(cache, 'utf8');
  const read = (key) => new RegExp(`^${key}:[A-Z]+=(.*)$`, 'm').exec(text)?.[1] ?? '';
  const on = (key) => /^(ON|1|TRUE|YES)$/i.test(read(key));
  const b = { known: true, type: read('CMAKE_BUILD_TYPE'), window: on('QV_WINDOW'), test: on('QV_TEST_BUILD'), sanitized: on('QV_SANITIZE') || on('QV_FUZZ') };
  b.release = /^(Release|RelWithDebInfo)$/.test(b.type) && b.window && !b.sanitized;
  b.text = `${b.type || 'no build type'}, window ${b.window ? 'on' : 'OFF'}, test build ${b.test ? 'on' : 'off'}${b.sanitized ? ', SANITIZED' : ''}`;
  return b;
}
