// A CONNECT proxy for the web view of test builds: it sends the double's host
// names on port 443 to the double's loopback port and refuses everything else,
// so nothing on the machine (hosts file, port 443) has to change.
import { createServer } from 'node:http';
import { connect } from 'node:net';

/** @param {{hosts: string[], port: number}} target */
export function createConnectProxy(target) {
  const allowed = new Set(target.hosts.map((h) => `${h.toLowerCase()}:443`));
  const server = createServer((req, res) => { res.writeHead(405, { Connection: 'close' }); res.end(); });
  server.on('connect', (req, client, head) => {
    if (!allowed.has(String(req.url).toLowerCase())) {
      client.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n');
      return;
    }
    const upstream = connect(target.port, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    const close = () => { upstream.destroy(); client.destroy(); };
    upstream.on('error', close);
    client.on('error', close);
  });
  return server;
}
