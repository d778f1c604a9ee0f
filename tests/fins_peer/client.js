// An independent FINS client for the FINS tests: it talks UDP to the FINS port given as the first
// argument on 127.0.0.1 and runs one command per line of standard input:
//   read <address> <count>    prints "values v1,v2,..." (or "error <text>")
//   write <address> v1,v2,... prints "ok" (or "error <text>")
//   readmulti <a1>,<a2>,...   one multiple memory area read; prints "values v1,v2,..."
//   status                    one controller status read; prints "status <status> <mode>"
// It prints "ready" once the socket is open.
'use strict';

const fins = require('omron-fins');
const readline = require('readline');

const port = Number(process.argv[2]);
const client = fins.FinsClient(port, '127.0.0.1', {timeout: 2000, SA1: 2, DA1: 1, protocol: 'udp'});

function answer(err, msg) {
  if (err) return console.log('error ' + (err.message || String(err)));
  if (msg.error || (msg.response && msg.response.endCode !== '0000')) {
    return console.log('error ' + (msg.response ? msg.response.endCodeDescription : 'failed'));
  }
  const values = msg.response && msg.response.values;
  // Words as unsigned 16-bit values (the library gives them signed), bits as 1 and 0.
  console.log(values ? 'values ' + Array.from(values).map((v) => Number(v) & 0xFFFF).join(',') : 'ok');
}

client.on('error', (err) => console.log('error ' + (err.message || String(err))));
client.on('timeout', () => console.log('error timeout'));
client.on('open', () => console.log('ready'));

readline.createInterface({input: process.stdin}).on('line', (line) => {
  const [command, address, arg] = line.trim().split(/\s+/);
  if (command === 'read') {
    client.read(address, Number(arg), answer);
  } else if (command === 'status') {
    client.status((err, msg) => {
      if (err || msg.error) return answer(err || new Error('failed'), msg);
      console.log('status ' + msg.response.result.status + ' ' + msg.response.result.mode);
    });
  } else if (command === 'readmulti') {
    client.readMultiple(address, answer);
  } else if (command === 'write') {
    client.write(address, arg.split(',').map((v) => (v === 'true' || v === 'false' ? v === 'true' : Number(v))), answer);
  } else {
    console.log('error unknown command ' + command);
  }
}).on('close', () => {
  client.close();
  process.exit(0);
});
