// The command manifest, src/ipc/commands.json, is the one place where a
// command of the page is written down: its name, where it runs, the keys and
// types of its arguments in the order they are sent, and its answer. This
// script checks it and derives from it
//   - the C++ table of the registry (written at build time):
//       node scripts/commands.mjs cpp <output .inc>
//   - the front end's typed bridge table, frontend/logic/commands.ts, which is
//     kept in the tree so the front end builds and type-checks without a
//     native build (a test fails when it is not what the manifest gives):
//       node scripts/commands.mjs ts          (rewrites it)
//       node scripts/commands.mjs ts --check  (exit 1 when it differs)
// Outputs are rewritten only when their content changes.
//
// A manifest entry:
//   name    the command, lower snake case
//   method  the bridge's camelCase method; none for a command that the
//           front end calls outside the bridge
//   runs    "main", "task", "pool" or "blocking": a blocking command keeps
//           its place among the main commands (none runs beside it) but runs
//           on the blocking pool, for one that reads, seals or opens tens of
//           megabytes
//   args    [{key, type, optional?, absent?}] in the order they are sent;
//           type is one or more of text, number, boolean, object, array,
//           any, null joined by "|"; optional: the key may be left out;
//           absent: null means the bridge sends null when the caller leaves
//           the argument out
//   answer  null, text, boolean, number, object, array, any, or "fails" for
//           a command that always fails; "object|null" and the like allowed
//   record  the name of the record the answer holds (or holds a list of)
//   bytes   for a command that moves a file's bytes: the keys of the text
//           arguments that carry them as base64 (empty when only the answer
//           does); the page sends such a call's file bytes apart from its
//           message, and reads the answer's file bytes the same way
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..');
export const manifestPath = join(root, 'src/ipc/commands.json');
export const bridgeTablePath = join(root, 'frontend/logic/commands.ts');

const RUNS = ['main', 'task', 'pool', 'blocking'];
const ARG_TYPES = { text: 'string', number: 'number', boolean: 'boolean', object: 'object', array: 'readonly unknown[]', any: 'unknown', null: 'null' };
const ANSWER_TYPES = { ...ARG_TYPES, object: 'JsonObject', fails: 'never', array: 'unknown[]' };
const CPP_ARG = { text: 'Text', number: 'Number', boolean: 'Boolean', object: 'Object', array: 'Array', any: 'Any' };

/** The manifest's entries, checked; throws with every problem found. */
export function readManifest(text = readFileSync(manifestPath, 'utf8')) {
  const entries = JSON.parse(text);
  const problems = [];
  const names = new Set();
  const methods = new Set();
  if (!Array.isArray(entries)) throw new Error('the command manifest is not a list');
  for (const [i, e] of entries.entries()) {
    const where = `command ${i + 1} (${e?.name ?? 'no name'})`;
    if (typeof e?.name !== 'string' || !/^[a-z][a-z0-9]*(_[a-z0-9]+)*$/.test(e.name)) problems.push(`${where}: the name is not lower snake case`);
    else if (names.has(e.name)) problems.push(`${where}: the name is written twice`);
    names.add(e?.name);
    if (e.method !== undefined) {
      if (typeof e.method !== 'string' || !/^[a-z][A-Za-z0-9]*$/.test(e.method)) problems.push(`${where}: the method is not camelCase`);
      else if (methods.has(e.method)) problems.push(`${where}: the method is written twice`);
      methods.add(e.method);
    }
    if (!RUNS.includes(e.runs)) problems.push(`${where}: runs is not one of ${RUNS.join(', ')}`);
    if (!Array.isArray(e.args)) problems.push(`${where}: args is not a list`);
    const keys = new Set();
    for (const a of e.args ?? []) {
      if (typeof a?.key !== 'string' || !/^[a-z][A-Za-z0-9]*$/.test(a.key)) problems.push(`${where}: an argument key is not camelCase`);
      else if (keys.has(a.key)) problems.push(`${where}: the argument ${a.key} is written twice`);
      keys.add(a?.key);
      const types = typeof a?.type === 'string' ? a.type.split('|') : [];
      if (!types.length || types.some((t) => !(t in ARG_TYPES))) problems.push(`${where}: the argument ${a?.key} has no known type`);
      if ('absent' in (a ?? {}) && (a.absent !== null || !types.includes('null'))) problems.push(`${where}: only a nullable argument may be sent as null when absent`);
      const known = new Set(['key', 'type', 'optional', 'absent']);
      for (const k of Object.keys(a ?? {})) if (!known.has(k)) problems.push(`${where}: the argument ${a.key} has an unknown field ${k}`);
    }
    const answers = typeof e.answer === 'string' ? e.answer.split('|') : [];
    if (!answers.length || answers.some((t) => !(t in ANSWER_TYPES))) problems.push(`${where}: the answer has no known type`);
    if (e.record !== undefined && (typeof e.record !== 'string' || !/^[A-Z][A-Za-z]*$/.test(e.record))) problems.push(`${where}: the record is not a type name`);
    if (e.bytes !== undefined && (!Array.isArray(e.bytes) || e.bytes.some((k) => !(e.args ?? []).some((a) => a.key === k && a.type === 'text'))))
      problems.push(`${where}: bytes names an argument that is not one of its text arguments`);
    for (const k of Object.keys(e ?? {})) if (!['name', 'method', 'runs', 'args', 'answer', 'record', 'bytes'].includes(k)) problems.push(`${where}: unknown field ${k}`);
  }
  if (problems.length) throw new Error(`the command manifest has faults:\n  ${problems.join('\n  ')}`);
  return entries;
}

const optional = (a) => a.optional === true || 'absent' in a;
const tsType = (type, table) => type.split('|').map((t) => table[t]).join(' | ');

/** The C++ table that src/ipc/ipc.cpp includes. */
export function cppTable(entries) {
  const out = ['// Generated from src/ipc/commands.json by scripts/commands.mjs; edit the manifest, not this file.', ''];
  for (const e of entries) {
    if (!e.args.length) continue;
    const args = e.args.map((a) => {
      const types = a.type.split('|').filter((t) => t !== 'null');
      const type = types.length === 1 ? CPP_ARG[types[0]] : 'Any';
      const nullable = a.type.split('|').includes('null');
      return `{"${a.key}", ArgType::${type}, ${optional(a)}, ${nullable}}`;
    });
    out.push(`constexpr ArgSpec args_${e.name}[] = {${args.join(', ')}};`);
  }
  for (const e of entries)
    if (e.bytes?.length) out.push(`constexpr std::string_view bytes_${e.name}[] = {${e.bytes.map((k) => `"${k}"`).join(', ')}};`);
  out.push('', 'constexpr CommandSpec manifest_table[] = {');
  for (const e of entries) {
    const kind = e.runs[0].toUpperCase() + e.runs.slice(1);
    const args = e.args.length ? `args_${e.name}` : 'std::span<const ArgSpec>{}';
    const bytes = e.bytes?.length ? `bytes_${e.name}` : 'std::span<const std::string_view>{}';
    out.push(`    {"${e.name}", RunKind::${kind}, ${args}, ${e.bytes !== undefined}, ${bytes}},`);
  }
  out.push('};', '');
  return out.join('\n');
}

/** frontend/logic/commands.ts: the bridge's table and its types. */
export function bridgeTable(entries) {
  const bridged = entries.filter((e) => e.method);
  const out = [
    '// Generated from src/ipc/commands.json by scripts/commands.mjs; edit the manifest and run',
    '// `node scripts/commands.mjs ts`, not this file.',
    '',
    '/** A JSON object as a command sends or answers it. */',
    'export type JsonObject = { readonly [key: string]: unknown };',
    '',
    '/** method, command, argument keys in the order they are sent, keys sent as null when left out. */',
    'export const COMMANDS = [',
  ];
  for (const e of bridged) {
    const keys = e.args.map((a) => `'${a.key}'`).join(', ');
    const nulls = e.args.filter((a) => 'absent' in a).map((a) => `'${a.key}'`).join(', ');
    out.push(`  ['${e.method}', '${e.name}', [${keys}], [${nulls}]],`);
  }
  out.push('] as const;', '', '/** Every command of the program, with where it runs (the bridge\'s and the ones called outside it). */');
  out.push('export const RUNS: Readonly<Record<string, \'main\' | \'task\' | \'pool\' | \'blocking\'>> = {');
  for (const e of entries) out.push(`  ${e.name}: '${e.runs}',`);
  out.push('};', '', '/** The command methods, typed by the manifest. */', 'export interface NativeCommands {');
  for (const e of bridged) {
    // A file argument may also be the bytes themselves (the shell sends them as they are).
    const type = (a) => tsType(a.type, ARG_TYPES) + (e.bytes?.includes(a.key) ? ' | Uint8Array' : '');
    const params = e.args.map((a) => `${a.key}${optional(a) ? '?' : ''}: ${type(a)}`).join(', ');
    const doc = e.record ? `  /** \`${e.name}\`: answers ${e.answer.startsWith('array') ? 'a list of ' : ''}${e.record}. */` : `  /** \`${e.name}\` */`;
    out.push(doc, `  ${e.method}(${params}): Promise<${tsType(e.answer, ANSWER_TYPES)}>;`);
  }
  out.push('}', '');
  return out.join('\n');
}

function writeIfChanged(path, text) {
  if (existsSync(path) && readFileSync(path, 'utf8') === text) return false;
  writeFileSync(path, text);
  return true;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const [what, arg] = process.argv.slice(2);
  try {
    const entries = readManifest();
    if (what === 'cpp' && arg) {
      writeFileSync(arg, cppTable(entries));
    } else if (what === 'ts' && arg === '--check') {
      const same = existsSync(bridgeTablePath) && readFileSync(bridgeTablePath, 'utf8') === bridgeTable(entries);
      if (!same) {
        console.error('frontend/logic/commands.ts is not what the manifest gives: run `node scripts/commands.mjs ts`');
        process.exit(1);
      }
    } else if (what === 'ts' && !arg) {
      writeIfChanged(bridgeTablePath, bridgeTable(entries));
    } else {
      console.error('usage: commands.mjs cpp <out.inc> | ts [--check]');
      process.exit(2);
    }
  } catch (e) {
    console.error(e instanceof Error ? e.message : String(e));
    process.exit(1);
  }
}
