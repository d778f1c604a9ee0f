// Several S7 servers (node-snap7) in one process, one per port given as an argument, each serving
// DB1 of 4096 bytes on 127.0.0.1; one process per server costs a node runtime each, too heavy at
// hundreds of servers. Prints "ready" once all listen. Commands on standard input, one a line:
//   set <k> <offset> <hex>   stores the bytes in DB1 of the k-th server (from 0), prints "ok"
// and it stops when its input closes.
'use strict';
const path = require('path');
const readline = require('readline');
const snap7 = require(path.join(__dirname, '..', '..', 'tests', 's7_peer', 'node_modules', 'node-snap7'));

const servers = process.argv.slice(2).map(Number).map((port) => {
  const server = new snap7.S7Server();
  const db = Buffer.alloc(4096);
  server.RegisterArea(server.srvAreaDB, 1, db);
  server.SetParam(server.LocalPort, port);
  return {server, db, port};
});

let started = 0;
for (const s of servers) {
  s.server.StartTo('127.0.0.1', (err) => {
    if (err) {
      process.stdout.write('error ' + s.port + ' ' + s.server.ErrorText(err) + '\n');
      process.exit(1);
    }
    if (++started === servers.length) process.stdout.write('ready\n');
  });
}

readline.createInterface({input: process.stdin}).on('line', (line) => {
  const [cmd, k, offset, hex] = line.trim().split(/\s+/);
  if (cmd !== 'set') return;
  const s = servers[Number(k)];
  Buffer.from(hex, 'hex').copy(s.db, Number(offset));
  s.server.SetArea(s.server.srvAreaDB, 1, s.db);
  process.stdout.write('ok\n');
}).on('close', () => {
  let left = servers.length;
  for (const s of servers) s.server.Stop(() => { if (--left === 0) process.exit(0); });
});
