// A request body that carries a file as base64, built straight into its
// UTF-8 bytes: the 67 MB of base64 that a 50 MB file makes never exist as one
// string, and are neither escaped by JSON.stringify nor encoded again for the
// digest and the request.
import { bytesToBase64 } from './import';

const encoder = new TextEncoder();
// A multiple of 3, so that only the last slice's base64 ends in padding.
const SLICE = 3 << 20;

type Spelled = Uint8Array & { toBase64?: () => string };
const spell = (bytes: Spelled): string => (typeof bytes.toBase64 === 'function' ? bytes.toBase64() : bytesToBase64(bytes));

const nextTurn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/**
 * The UTF-8 bytes of JSON.stringify({ ...fields, [key]: base64 of `bytes` }),
 * `key` last. Between slices the page gets a turn, so a large file never
 * holds it for long.
 */
export async function jsonWithFile(fields: Record<string, unknown>, key: string, bytes: Uint8Array, pause: () => Promise<void> = nextTurn): Promise<Uint8Array> {
  const { [key]: _replaced, ...rest } = fields;
  const text = JSON.stringify({ ...rest, [key]: '' });
  // The text ends with the empty string's quotes and the brace: the base64 goes between the quotes.
  const head = encoder.encode(text.slice(0, -2));
  const out = new Uint8Array(head.length + Math.ceil(bytes.length / 3) * 4 + 2);
  out.set(head);
  let at = head.length;
  for (let from = 0; from < bytes.length; from += SLICE) {
    if (from > 0) await pause();
    at += encoder.encodeInto(spell(bytes.subarray(from, from + SLICE)), out.subarray(at)).written;
  }
  out.set(encoder.encode(text.slice(-2)), at);
  return out;
}
