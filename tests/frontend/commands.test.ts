import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { bridgeTable, bridgeTablePath, readManifest } from '../../scripts/commands.mjs';

const good = { name: 'item_touch', method: 'itemTouch', runs: 'main', args: [{ key: 'id', type: 'text' }], answer: 'null' };
const faulty = (change: Record<string, unknown>) => JSON.stringify([{ ...good, ...change }]);

describe('command manifest', () => {
  it('gives the front end’s bridge table as it is in the tree', () => {
    expect(readFileSync(bridgeTablePath, 'utf8')).toBe(bridgeTable(readManifest()));
  });

  it.each([
    [JSON.stringify([good, { ...good, method: 'other' }]), 'the name is written twice'],
    [JSON.stringify([good, { ...good, name: 'item_other' }]), 'the method is written twice'],
    [faulty({ name: 'ItemTouch' }), 'the name is not lower snake case'],
    [faulty({ method: 'item_touch' }), 'the method is not camelCase'],
    [faulty({ runs: 'thread' }), 'runs is not one of main, task, pool'],
    [faulty({ args: [{ key: 'id', type: 'string' }] }), 'the argument id has no known type'],
    [faulty({ args: [{ key: 'id', type: 'text' }, { key: 'id', type: 'text' }] }), 'the argument id is written twice'],
    [faulty({ args: [{ key: 'item_id', type: 'text' }] }), 'an argument key is not camelCase'],
    [faulty({ args: [{ key: 'id', type: 'text', absent: null }] }), 'only a nullable argument may be sent as null when absent'],
    [faulty({ args: [{ key: 'id', type: 'text', default: 1 }] }), 'the argument id has an unknown field default'],
    [faulty({ answer: 'ItemSummary' }), 'the answer has no known type'],
    [faulty({ kind: 'main' }), 'unknown field kind'],
  ])('refuses %s: %s', (text, problem) => {
    expect(() => readManifest(text)).toThrow(problem);
  });

  it('types each method from its entry', () => {
    const text = bridgeTable([
      good,
      { name: 'trust', method: 'trust', runs: 'task', args: [{ key: 'mode', type: 'text|null', absent: null }], answer: 'fails' },
      { name: 'platform_target', runs: 'main', args: [], answer: 'object' },
    ]);
    expect(text).toContain("  ['itemTouch', 'item_touch', ['id'], []],\n  ['trust', 'trust', ['mode'], ['mode']],\n] as const;");
    expect(text).toContain('  itemTouch(id: string): Promise<null>;');
    expect(text).toContain('  trust(mode?: string | null): Promise<never>;');
    expect(text).toContain("  platform_target: 'main',");
    expect(text).not.toContain('platformTarget');
  });
});
