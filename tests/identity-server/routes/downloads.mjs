// The download host: the release feed and the packages it names, as the
// tests set them through the control API. Nothing is served until a test
// puts a file there.
//
//   POST   /__control/downloads        {name, status?, json? | text? | base64?,
//                                       content_type?, stall_after_bytes?}
//   DELETE /__control/downloads        removes every file
//
// A file with `stall_after_bytes` sends its headers (with the full length)
// and that many bytes of the body, then nothing more: a stalled transfer.
import { HttpError, Reply } from '../lib/http.mjs';

const FILE_NAME = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;

function fileOf(spec) {
  if (!spec || typeof spec.name !== 'string' || !FILE_NAME.test(spec.name)) {
    throw new HttpError(400, 'invalid_request', 'A download names its file (one path segment).');
  }
  let body;
  let type = spec.content_type;
  if (spec.json !== undefined) { body = Buffer.from(JSON.stringify(spec.json), 'utf8'); type ??= 'application/json'; }
  else if (spec.text !== undefined) { body = Buffer.from(String(spec.text), 'utf8'); type ??= 'text/plain'; }
  else if (spec.base64 !== undefined) { body = Buffer.from(String(spec.base64), 'base64'); type ??= 'application/octet-stream'; }
  else body = Buffer.alloc(0);
  return {
    status: Number.isInteger(spec.status) ? spec.status : 200,
    body,
    type: type ?? 'application/octet-stream',
    stallAfter: Number.isInteger(spec.stall_after_bytes) ? spec.stall_after_bytes : null,
  };
}

/** Headers and the first bytes straight onto the connection, then silence. */
function stall(ctx, file) {
  const socket = ctx.req.socket;
  socket.write(`HTTP/1.1 ${file.status} Stalled\r\nContent-Type: ${file.type}\r\nContent-Length: ${file.body.length}\r\n\r\n`);
  socket.write(file.body.subarray(0, file.stallAfter));
  // Never answered: the client gives up, or the double stops.
  return new Promise(() => {});
}

/** @param {import('../lib/http.mjs').Router} r @param {any} d */
export function register(r, d) {
  r.post('/__control/downloads', (ctx) => {
    const spec = ctx.json();
    d.downloads.set(spec?.name, fileOf(spec));
    return { files: [...d.downloads.keys()] };
  });
  r.delete('/__control/downloads', () => { d.downloads.clear(); return { files: [] }; });

  r.get('/:file', (ctx) => {
    const file = ctx.host.split(':')[0] === d.hosts.download ? d.downloads.get(ctx.params.file) : undefined;
    if (!file) throw new HttpError(404, 'not_found', 'Nothing is served at this address.');
    if (file.stallAfter !== null) return stall(ctx, file);
    return new Reply(file.status, { 'Content-Type': file.type, 'Cache-Control': 'no-store' }, file.body);
  });
}
