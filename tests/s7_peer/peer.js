// An S7 server on 127.0.0.1 and the port given as the first argument, for the S7 client's and
// driver's tests; a second argument, when given, is the PDU size the server grants whatever the
// client asks (240 to 960). It serves DB1 and DB2 (4096 bytes each), 4096 bytes of inputs, outputs and
// flags, and 256 timers and counters; DB3 does not exist. Commands on standard input, one a line:
//   get <area> <index> <offset> <length>   prints the bytes in hex
//   set <area> <index> <offset> <hex>      stores the bytes, prints "ok"
//   stop                                   stops the server, prints "stopped"
// where <area> is PE, PA, MK, CT, TM or DB and <index> the DB number (0 elsewhere).
'use strict';
const snap7 = require('node-snap7');
const readline = require('readline');

const port = Number(process.argv[2]);
const server = new snap7.S7Server();
const areas = {PE: server.srvAreaPE, PA: server.srvAreaPA, MK: server.srvAreaMK,
               CT: server.srvAreaCT, TM: server.srvAreaTM, DB: server.srvAreaDB};
server.RegisterArea(server.srvAreaDB, 1, Buffer.alloc(4096));
server.RegisterArea(server.srvAreaDB, 2, Buffer.alloc(4096));
server.RegisterArea(server.srvAreaPE, Buffer.alloc(4096));
server.RegisterArea(server.srvAreaPA, Buffer.alloc(4096));
server.RegisterArea(server.srvAreaMK, Buffer.alloc(4096));
server.RegisterArea(server.srvAreaCT, Buffer.alloc(512));
server.RegisterArea(server.srvAreaTM, Buffer.alloc(512));
server.SetParam(server.LocalPort, port);
if (process.argv[3]) server.SetParam(server.PDURequest, Number(process.argv[3]));
server.StartTo('127.0.0.1', (err) => {
  if (err) {
    process.stdout.write('error ' + server.ErrorText(err) + '\n');
    process.exit(1);
  }
  process.stdout.write('ready\n');
});

function area(name, index) {
  return name === 'DB' ? server.GetArea(areas[name], index) : server.GetArea(areas[name]);
}

readline.createInterface({input: process.stdin}).on('line', (line) => {
  const [cmd, name, index, offset, arg] = line.trim().split(/\s+/);
  if (cmd === 'get') {
    const buf = area(name, Number(index));
    process.stdout.write(buf.subarray(Number(offset), Number(offset) + Number(arg)).toString('hex') + '\n');
  } else if (cmd === 'set') {
    const buf = Buffer.from(area(name, Number(index)));
    Buffer.from(arg, 'hex').copy(buf, Number(offset));
    if (name === 'DB') server.SetArea(areas[name], Number(index), buf);
    else server.SetArea(areas[name], buf);
    process.stdout.write('ok\n');
  } else if (cmd === 'stop') {
    server.Stop(() => process.stdout.write('stopped\n'));
  }
}).on('close', () => {
  server.Stop(() => process.exit(0));
});
