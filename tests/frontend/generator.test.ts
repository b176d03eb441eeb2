import { describe, expect, it, vi } from 'vitest';
import {
  Countdown, WORDS, copyField, formatCountdown, generatePassphrase, generatePassword, generateSecret, passwordStrength, randomBelow, roundInto,
  type GeneratorPolicy,
} from '../../frontend/logic/generator';

const policy = (extra: Partial<GeneratorPolicy> = {}): GeneratorPolicy => ({
  default_length: 20, min_length: 12, max_length: 64, classes: ['lower', 'upper', 'digits', 'symbols'],
  default_classes: ['lower', 'upper', 'digits'], symbols: '!#$%', passphrase: { min_words: 4, max_words: 11, default_words: 6, separator: '-' },
  ...extra,
});

/** A random source that hands out the given 32-bit values in turn. */
function scripted(values: number[]) {
  const fill = (bytes: Uint8Array) => {
    const v = values.shift();
    if (v === undefined) throw new Error('out of values');
    new DataView(bytes.buffer, bytes.byteOffset).setUint32(0, v, true);
    return bytes;
  };
  return fill;
}

describe('random numbers', () => {
  it('rejects draws at or above the largest multiple of n', () => {
    // n = 3: the limit is 4294967295; that value is drawn again.
    expect(randomBelow(3, scripted([4294967295, 7]))).toBe(1);
    expect(randomBelow(2 ** 32, scripted([4294967295]))).toBe(4294967295);
  });
  it.each([0, 1.5, 2 ** 32 + 1, NaN])('refuses n = %s', (n) => {
    expect(() => randomBelow(n)).toThrow('randomBelow: n out of range');
  });
  it('rounds halves up, then into the bounds', () => {
    expect(roundInto(7.5, 12, 64)).toBe(12);
    expect(roundInto(64.4, 12, 64)).toBe(64);
    expect(roundInto(20.5, 12, 64)).toBe(21);
  });
});

describe('passwords and passphrases', () => {
  it('holds every kind at length four and more', () => {
    const all = policy({ default_classes: ['lower', 'upper', 'digits', 'symbols'] });
    for (let i = 0; i < 200; i++) {
      const pw = generatePassword(all, 4 + (i % 5));
      expect(pw).toMatch(/[a-z]/);
      expect(pw).toMatch(/[A-Z]/);
      expect(pw).toMatch(/[0-9]/);
      expect(pw).toMatch(/[!#$%]/);
    }
    expect(generatePassword(all, 7.5)).toHaveLength(12);
    expect(generatePassword(all, 0)).toHaveLength(12);
  });

  it('drops kinds the policy does not allow and empty ones', () => {
    const p = policy({ classes: ['digits', 'symbols'], symbols: '' });
    expect(generatePassword(p, 16, ['symbols', 'digits', 'upper'])).toMatch(/^[0-9]{16}$/);
    expect(() => generatePassword(p, 16, ['upper'])).toThrow('Choose at least one kind of character.');
    expect(() => generatePassword(p, 16, [])).toThrow('Choose at least one kind of character.');
    expect(passwordStrength(p, { mode: 'password', length: 16, kinds: ['symbols', 'digits'] }).bits).toBe(Math.floor(16 * Math.log2(10)));
  });

  it('length 3 with four kinds misses at most one kind', () => {
    const p = policy({ min_length: 1 });
    for (let i = 0; i < 50; i++) {
      const pw = generatePassword(p, 3, ['lower', 'upper', 'digits', 'symbols']);
      expect(pw).toHaveLength(3);
      expect([/[a-z]/, /[A-Z]/, /[0-9]/, /[!#$%]/].filter((r) => r.test(pw)).length).toBe(3);
    }
  });

  it('passphrases come from the word list, joined by the separator', () => {
    expect([...WORDS].sort()).toEqual(WORDS);
    expect(new Set(WORDS).size).toBe(WORDS.length);
    expect(WORDS.every((w) => /^[a-z]{2,8}$/.test(w))).toBe(true);
    const phrase = generatePassphrase(policy(), 3);
    expect(phrase.split('-')).toHaveLength(4);
    expect(phrase.split('-').every((w) => WORDS.includes(w))).toBe(true);
  });

  it.each([
    [{ mode: 'passphrase', words: 4 }, 38, 'Weak', 'danger'],
    [{ mode: 'passphrase', words: 6 }, 57, 'Fair', 'warning'],
    [{ mode: 'passphrase', words: 8 }, 76, 'Strong', 'success'],
    [{ mode: 'passphrase', words: 11 }, 104, 'Very strong', 'success'],
    [{ mode: 'password', length: 16, kinds: ['lower', 'upper', 'digits'] }, 95, 'Strong', 'success'],
    [{ mode: 'password', length: 16, kinds: ['symbols'] }, 32, 'Weak', 'danger'],
  ] as const)('strength of %j', (ask, bits, label, tone) => {
    expect(passwordStrength(policy(), ask as never)).toMatchObject({ bits, label, tone });
  });

  it('a pool of one character has no strength; the percent is capped', () => {
    expect(passwordStrength(policy({ symbols: '!' }), { mode: 'password', length: 40, kinds: ['symbols'] }).bits).toBe(0);
    expect(passwordStrength(policy(), { mode: 'passphrase', words: 20 }).percent).toBe(100);
  });
});

describe('secrets', () => {
  it.each([['base64', 44], ['base64url', 43], ['hex', 64]])('32 bytes in %s give %i characters', (encoding, n) => {
    expect(generateSecret(32, encoding)).toHaveLength(n);
  });
  it('base64url has no padding or +/ and the bytes are zeroed', () => {
    let seen: Uint8Array | null = null;
    const fill = (b: Uint8Array) => { b.fill(0xfb); seen = b; return b; };
    expect(generateSecret(16, 'base64url', fill)).toBe('-_v7-_v7-_v7-_v7-_v7-w');
    expect([...(seen as unknown as Uint8Array)].every((x) => x === 0)).toBe(true);
  });
  it('refuses other sizes and encodings', () => {
    expect(() => generateSecret(20)).toThrow('bytes must be one of 16, 24, 32, 48, 64');
    expect(() => generateSecret(32, 'b32')).toThrow('encoding must be one of base64, hex, base64url');
  });
});

describe('countdowns and the copy flow', () => {
  it('counts down, rounded up, never below zero', () => {
    let t = 1000;
    const c = new Countdown(30, () => t);
    t += 29_100;
    expect(c.left()).toBe(1);
    expect(c.over()).toBe(false);
    t += 2000;
    expect([c.left(), c.fraction(), c.over()]).toEqual([0, 0, true]);
    expect(new Countdown(0, () => t).fraction()).toBe(0);
    expect([formatCountdown(245), formatCountdown(9.9), formatCountdown(-3)]).toEqual(['4:05', '0:09', '0:00']);
  });

  const bridge = () => ({ clipboardCopySecret: vi.fn(async () => null) });
  const item = { id: 'i1', fields: { username: 'ada' }, copyable: ['password'], vidor: { kind: 'organization', vidor_id: 'v9' } };

  it('copies a user name without a session, and a secret through the reveal with its vault', async () => {
    const b = bridge();
    const client = { revealField: vi.fn(async () => ({ value: 's3cret', valid_for_seconds: 25 })) };
    expect(await copyField(client, b, () => null, item, 'username')).toEqual({ copied: 'username', clears_in_seconds: 30 });
    expect(b.clipboardCopySecret).toHaveBeenLastCalledWith('ada', 30);
    expect(await copyField(client, b, () => 'sess', item, 'password')).toEqual({ copied: 'password', clears_in_seconds: 30, valid_for_seconds: 25 });
    expect(client.revealField).toHaveBeenCalledWith('sess', 'i1', 'password', 'v9');
    expect(b.clipboardCopySecret).toHaveBeenLastCalledWith('s3cret', 30);
  });

  it.each([
    ['a use-only share', { ...item, shared: true }, 'password', 'sess', 'Shared with you to use only — it is not shown or copied.'],
    ['no user name', { ...item, fields: {} }, 'username', 'sess', 'This item has no username.'],
    ['a field not copied here', item, 'cvv', 'sess', 'This item’s cvv is not copied on the desktop.'],
    ['a locked vault', item, 'password', null, 'Your passwords are locked — approve on your phone to unlock.'],
  ])('refuses %s and copies nothing', async (_n, it2, field, session, message) => {
    const b = bridge();
    await expect(copyField({ revealField: async () => ({ value: 'x' }) }, b, () => session, it2 as never, field)).rejects.toThrow(message);
    expect(b.clipboardCopySecret).not.toHaveBeenCalled();
  });

  it('a reveal without a text value holds no field', async () => {
    await expect(copyField({ revealField: async () => ({ value: 3 }) }, bridge(), () => 's', item, 'password')).rejects.toThrow('This item holds no password.');
  });
});
