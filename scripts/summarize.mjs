// Sums the results every suite left in the results folder and prints the
// closing line "N passed, N failed[, N skipped]". Reads:
//   *.xml  JUnit reports (ctest --output-junit)
//   *.json either {"suite","passed","failed","skipped"} or a Vitest JSON report
// Exits non-zero when anything failed or no test ran.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2];
let passed = 0, failed = 0, skipped = 0;
const rows = [];
for (const name of readdirSync(dir).sort()) {
  const text = readFileSync(join(dir, name), 'utf8');
  let p = 0, f = 0, s = 0;
  if (name.endsWith('.xml')) {
    for (const m of text.matchAll(/<testcase\b[^>]*?(\/>|>([\s\S]*?)<\/testcase>)/g)) {
      const body = m[2] ?? '';
      if (/<failure|<error/.test(body)) f++;
      else if (/<skipped/.test(body)) s++;
      else p++;
    }
  } else if (name.endsWith('.json')) {
    const r = JSON.parse(text);
    if ('numPassedTests' in r) {
      p = r.numPassedTests; f = r.numFailedTests + (r.numRuntimeErrorTestSuites ?? 0);
      s = (r.numPendingTests ?? 0) + (r.numTodoTests ?? 0);
    } else {
      p = r.passed ?? 0; f = r.failed ?? 0; s = r.skipped ?? 0;
    }
  } else continue;
  rows.push(`  ${name.replace(/\.(xml|json)$/, '')}: ${p} passed, ${f} failed${s ? `, ${s} skipped` : ''}`);
  passed += p; failed += f; skipped += s;
}
console.log(rows.join('\n'));
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
process.exit(failed > 0 || passed === 0 ? 1 : 0);
