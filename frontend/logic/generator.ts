// Passwords, passphrases and random secrets made on this computer under the
// organisation's policy, their strength, and the copy flow. Nothing made
// here is sent anywhere.

export interface GeneratorPolicy {
  default_length: number;
  min_length: number;
  max_length: number;
  classes: string[];
  default_classes: string[];
  symbols: string;
  passphrase: { min_words: number; max_words: number; default_words: number; separator: string };
}

export type RandomFill = (bytes: Uint8Array) => Uint8Array;
const secureFill: RandomFill = (bytes) => crypto.getRandomValues(bytes);

export const CLIPBOARD_CLEAR_SECONDS = 30;

// 739 words, so that a word carries log2(739) bits.
export const WORDS: readonly string[] = `
  able acid acorn actor adapt admit adopt adult agent agree ahead aim air alarm
  album alert alley allow almond alpha amber ample anchor angle ankle answer apple april
  apron arch arena argue arm arrow art aspen atlas atom attic audio august autumn
  avocado awake award axis baby badge baker ball bamboo banana band banjo barn basil
  basin basket batch beach beacon bean bear bed bee beetle begin bell belt bench
  berry bicycle birch bird blade blank blaze blend bloom blue board boat body bold
  bolt bone bonus book boost boot bottle boulder bowl box brain branch brave bread
  breeze brick bridge brief bright brook broom brush bubble bucket buddy buffalo build bulb
  bundle bunny butter button cabin cable cactus cake calm camel camera camp canal candle
  candy canoe canvas canyon cape captain carbon card carpet carrot cart castle cat cedar
  cello chain chair chalk charm chart cheek cheese cherry chess chest chief chip choice
  chorus circle citrus city clam class clay clean clever cliff climb clock cloud clover
  coach coast cobalt cocoa coffee coin comet comfort comic coral cord corn cotton couch
  count cover cozy crab craft crane crater crayon cream creek cricket crisp crown cube
  cup curve cycle daisy dance dawn deck deer delta desert desk dial diary dinner
  dive dock dolphin door dove dragon drama dream dress drift drum duck dune dusk
  eager eagle early earth easel east echo edge elbow elk elm ember emerald empty
  engine enjoy entry equal escape ever exact exit expert fabric face fact falcon fame
  fancy farm feast feather fence fern ferry field fig film finch fire first fish
  flag flame flash flat fleet flint flock flower flute foam focus fog folk forest
  fork fort fossil fox frame fresh frog frost fruit funny gadget galaxy garden garlic
  gate gecko gem giant ginger giraffe glacier glad glass globe glove glow goat gold
  golf goose grain grape grass gravel green grid grill grove guard guest guide guitar
  hammer hammock hand harbor harp harvest hat hawk hazel heart hedge helmet hero heron
  hill hive honey hood hook horizon horse hotel hour house humble hut ice icon
  idea image inch index ink inlet input iris iron island ivory ivy jacket jade
  jaguar jam jar jazz jelly jewel join joke journal joy judge juice jump jungle
  junior kale kayak keen kettle key king kite kitten kiwi knee knife knot koala
  label ladder lake lamp lantern laptop large laser latch lava lawn layer leaf lemon
  lemonade lens letter level lily lime linen lion little lizard llama lodge logic lotus
  lucky lunar lunch magnet mango manor maple marble march market marsh mask meadow medal
  melon memory mentor merit metal mild mint mirror mist mobile model modest moment monkey
  moon moose morning mosaic moss motor mouse muffin mural museum music nail napkin narrow
  nature navy nectar needle nest net nickel night noble noodle north notch novel number
  nut oak oasis ocean octopus olive onion opal open opera orange orbit orchid organ
  otter outer oval oven owl oxygen paddle page paint palace palm panda paper parade
  park parrot party pasta path peach peanut pear pearl pebble pecan pedal pencil pepper
  piano picnic pillow pilot pine pink pixel pizza planet plaza plum pocket poem polar
  pond pony poppy porch potato powder prairie prism pulse pumpkin puppy puzzle quail quartz
  queen quest quick quiet quill quilt quiz rabbit radar radio raft rain rainbow raisin
  ranch raven recipe reef relax remote rhythm ribbon rice ridge ring ripple river road
  robin robot rocket roof room rope rose round ruby ruler saddle safari saga sail
  salad salmon salt sand satin scarf school scout sea seal season seed shadow shark
  sheep shell shield ship shore silk silver simple sketch ski sky slate sled smile
  snow soap soccer sock sofa solar sonic soup south spark spice spider spoon spring
  spruce square stable star steam stone storm story stream street sugar summer sun sunny
  swan sweater swift table taco tail talent tango tea teacup teapot temple tennis tent
  thunder ticket tiger timber toast today token tomato topaz torch tower toy track tractor
  trail train travel tree trophy tulip tunnel turtle tutor twig ultra umbrella unicorn union
  unit upper urban useful valley vanilla velvet venus vessel violet violin vision visit vivid
  voice volcano voyage wafer wagon walnut wand warm water wave wax weather whale wheat
  wheel whisk willow window winter wizard wolf wonder wood wool world yacht yak yard
  yarn year yellow yogurt young zebra zenith zero zesty zinc zone`.trim().split(/\s+/);

/** An unbiased index in 0..n-1 by rejection sampling over 32-bit draws. */
export function randomBelow(n: number, fill: RandomFill = secureFill): number {
  if (!Number.isInteger(n) || n < 1 || n > 2 ** 32) throw new Error('randomBelow: n out of range');
  const limit = Math.floor(2 ** 32 / n) * n;
  const draw = new Uint32Array(1);
  for (;;) {
    fill(new Uint8Array(draw.buffer));
    if (draw[0] < limit) return draw[0] % n;
  }
}

/** Rounds halves upwards, then holds the number between the bounds. */
export function roundInto(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.floor(value + 0.5)));
}

function kindChars(policy: GeneratorPolicy, kind: string): string {
  switch (kind) {
    case 'lower': return 'abcdefghijklmnopqrstuvwxyz';
    case 'upper': return 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
    case 'digits': return '0123456789';
    case 'symbols': return policy.symbols ?? '';
    default: return '';
  }
}

function allowedKinds(policy: GeneratorPolicy, kinds: readonly string[]): string[] {
  return kinds.filter((k, i) => kinds.indexOf(k) === i && policy.classes.includes(k) && kindChars(policy, k) !== '');
}

export const NO_KIND = 'Choose at least one kind of character.';

export function generatePassword(policy: GeneratorPolicy, length?: number | null, kinds?: readonly string[] | null, fill: RandomFill = secureFill): string {
  const n = roundInto(length ?? policy.default_length, policy.min_length, policy.max_length);
  const use = allowedKinds(policy, kinds ?? policy.default_classes);
  if (use.length === 0) throw new Error(NO_KIND);
  const sets = use.map((k) => [...kindChars(policy, k)]);
  const all = sets.flat();
  const out = sets.map((s) => s[randomBelow(s.length, fill)]);
  while (out.length < n) out.push(all[randomBelow(all.length, fill)]);
  for (let i = out.length - 1; i >= 1; i--) {
    const j = randomBelow(i + 1, fill);
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out.slice(0, n).join('');
}

export function generatePassphrase(policy: GeneratorPolicy, words?: number | null, fill: RandomFill = secureFill): string {
  const p = policy.passphrase;
  const n = roundInto(words ?? p.default_words, p.min_words, p.max_words);
  return Array.from({ length: n }, () => WORDS[randomBelow(WORDS.length, fill)]).join(p.separator);
}

export const SECRET_BYTES = [16, 24, 32, 48, 64] as const;
export const SECRET_ENCODINGS = ['base64', 'hex', 'base64url'] as const;

export function generateSecret(bytes: number = 32, encoding: string = 'base64', fill: RandomFill = secureFill): string {
  if (!(SECRET_BYTES as readonly number[]).includes(bytes)) throw new Error(`bytes must be one of ${SECRET_BYTES.join(', ')}`);
  if (!(SECRET_ENCODINGS as readonly string[]).includes(encoding)) throw new Error(`encoding must be one of ${SECRET_ENCODINGS.join(', ')}`);
  const buf = fill(new Uint8Array(bytes));
  try {
    if (encoding === 'hex') return Array.from(buf, (b) => b.toString(16).padStart(2, '0')).join('');
    let text = '';
    for (const b of buf) text += String.fromCharCode(b);
    const b64 = btoa(text);
    return encoding === 'base64' ? b64 : b64.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  } finally {
    buf.fill(0);
  }
}

export interface Strength { bits: number; label: string; tone: 'success' | 'warning' | 'danger'; percent: number }

export type StrengthAsk = { mode: 'password'; length: number; kinds: readonly string[] } | { mode: 'passphrase'; words: number };

export function passwordStrength(policy: GeneratorPolicy, ask: StrengthAsk): Strength {
  let bits: number;
  if (ask.mode === 'passphrase') bits = Math.floor(ask.words * Math.log2(WORDS.length));
  else {
    const pool = allowedKinds(policy, ask.kinds).reduce((n, k) => n + [...kindChars(policy, k)].length, 0);
    bits = pool > 1 ? Math.floor(ask.length * Math.log2(pool)) : 0;
  }
  const label = bits >= 100 ? 'Very strong' : bits >= 70 ? 'Strong' : bits >= 50 ? 'Fair' : 'Weak';
  const tone = bits >= 70 ? 'success' : bits >= 50 ? 'warning' : 'danger';
  return { bits, label, tone, percent: Math.min(100, Math.round(bits / 1.4)) };
}

/** A policy as the vault answer serves it, or null when it cannot be used. */
export function readGeneratorPolicy(value: unknown): GeneratorPolicy | null {
  const v = value as Record<string, any> | null;
  const int = (x: unknown) => typeof x === 'number' && Number.isInteger(x) && x >= 0;
  const texts = (x: unknown) => Array.isArray(x) && x.every((k) => typeof k === 'string');
  if (!v || typeof v !== 'object') return null;
  const pp = v.passphrase;
  if (!int(v.default_length) || !int(v.min_length) || !int(v.max_length) || v.min_length > v.max_length) return null;
  if (!texts(v.classes) || !texts(v.default_classes) || typeof v.symbols !== 'string') return null;
  if (!pp || !int(pp.min_words) || !int(pp.max_words) || !int(pp.default_words) || pp.min_words > pp.max_words || typeof pp.separator !== 'string') return null;
  return {
    default_length: v.default_length, min_length: v.min_length, max_length: v.max_length,
    classes: [...v.classes], default_classes: [...v.default_classes], symbols: v.symbols,
    passphrase: { min_words: pp.min_words, max_words: pp.max_words, default_words: pp.default_words, separator: pp.separator },
  };
}

export class Countdown {
  readonly at: number;
  readonly seconds: number;
  constructor(seconds: number, private readonly now: () => number = Date.now) {
    this.seconds = Math.max(0, seconds);
    this.at = now() + this.seconds * 1000;
  }
  left(): number { return Math.max(0, Math.ceil((this.at - this.now()) / 1000)); }
  fraction(): number { return this.seconds === 0 ? 0 : Math.min(1, Math.max(0, (this.at - this.now()) / (this.seconds * 1000))); }
  over(): boolean { return this.now() >= this.at; }
}

export function formatCountdown(seconds: number): string {
  const s = Math.max(0, Math.trunc(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// ---- copying a field of a server item ----

export interface CopyableItem {
  id: string;
  fields?: Record<string, unknown>;
  copyable?: string[];
  vidor?: { kind?: string; vidor_id?: string } | null;
  [k: string]: unknown;
}

export interface CopyRules {
  /** Shared to use only: never shown or copied (the item model's rule). */
  isUseOnly(item: CopyableItem): boolean;
  /** The user name the item's own fields hold, or none. */
  userName(item: CopyableItem): string | null;
}

export const plainCopyRules: CopyRules = {
  isUseOnly: (item) => item.shared === true || (item.permission === 'use' && item.revealable === false && item.vidor?.kind !== 'organization'),
  userName: (item) => {
    const u = item.fields?.username;
    return typeof u === 'string' && u !== '' ? u : null;
  },
};

export class CopyError extends Error {
  constructor(message: string, readonly code?: string) { super(message); }
}

export interface CopyAnswer { copied: string; clears_in_seconds: number; valid_for_seconds?: number }

export async function copyField(
  client: { revealField(session: string, itemId: string, field: string, vaultId?: string | null): Promise<unknown> },
  bridge: { clipboardCopySecret(value: string, clearAfterSeconds: number): Promise<unknown> },
  session: () => string | null | undefined,
  item: CopyableItem,
  field: string,
  rules: CopyRules = plainCopyRules,
): Promise<CopyAnswer> {
  if (rules.isUseOnly(item)) throw new CopyError('Shared with you to use only — it is not shown or copied.', 'share_use_only');
  const copyable = item.copyable ?? [];
  if (field === 'username' && !copyable.includes('username')) {
    const name = rules.userName(item);
    if (name === null) throw new CopyError('This item has no username.');
    await bridge.clipboardCopySecret(name, CLIPBOARD_CLEAR_SECONDS);
    return { copied: 'username', clears_in_seconds: CLIPBOARD_CLEAR_SECONDS };
  }
  if (!copyable.includes(field)) throw new CopyError(`This item’s ${field} is not copied on the desktop.`);
  const s = session();
  if (!s) throw new CopyError('Your passwords are locked — approve on your phone to unlock.', 'locked');
  const vaultId = item.vidor?.kind === 'organization' ? item.vidor.vidor_id ?? null : null;
  const answer = await client.revealField(s, item.id, field, vaultId) as { value?: unknown; valid_for_seconds?: unknown } | null;
  if (!answer || typeof answer.value !== 'string') throw new CopyError(`This item holds no ${field}.`);
  await bridge.clipboardCopySecret(answer.value, CLIPBOARD_CLEAR_SECONDS);
  const out: CopyAnswer = { copied: field, clears_in_seconds: CLIPBOARD_CLEAR_SECONDS };
  if (typeof answer.valid_for_seconds === 'number') out.valid_for_seconds = answer.valid_for_seconds;
  return out;
}

