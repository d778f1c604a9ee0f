// An independent BACnet/IP client (node-bacnet) for the device tests. It binds 127.0.0.1 on a
// port the system picks, prints "ready <port>", then reads one JSON command per line from its
// standard input and prints one JSON line per command:
//   {"op":"whoIs","device":"127.0.0.1:PORT","lowLimit":N,"highLimit":N}
//   {"op":"whoHas","device":...,"name":"Line1.Temp"} or "objectId":{"type":0,"instance":1}
//     Both send the request, then a ReadProperty probe of the Device's object-name: the device
//     answers datagrams in order, so every answer to the request came in before the probe's.
//     Prints {"answers":[...]} with the I-Am or I-Have payloads seen by then.
//   {"op":"rp","device":...,"objectId":{...},"property":N,"index":N?}
//   {"op":"rpm","device":...,"specs":[{"objectId":{...},"properties":[{"id":N,"index":N?}]}]}
//   {"op":"wp","device":...,"objectId":{...},"property":N}
//   {"op":"wpm","device":...,"objectId":{...},"property":N}
//   {"op":"cov","device":...,"objectId":{...}}
// Confirmed requests print {"value":...} or {"error":"..."}.
'use strict';

const Bacnet = require('node-bacnet');
const readline = require('readline');

const Transport = require('node-bacnet/lib/transport');

// The client's own option treats port 0 as "the default 47808": a transport of our own binds 0.
const transport = new Transport({port: 0, interface: '127.0.0.1',
  broadcastAddress: '127.255.255.255', reuseAddr: false});
const client = new Bacnet({transport, apduTimeout: 3000});
const enums = Bacnet.enum;
let seen = [];
client.on('iAm', (m) => seen.push({iAm: m.payload, from: m.header.sender.address}));
client.on('iHave', (m) => seen.push({iHave: m.payload, from: m.header.sender.address}));
client.on('error', (e) => process.stderr.write('client error: ' + e.message + '\n'));

function print(v) { process.stdout.write(JSON.stringify(v) + '\n'); }
function done(err, value) { print(err ? {error: err.message} : {value}); }

function sendWhoHas(device, cmd) {
  const buffer = client._getBuffer(false);
  const npdu = require('node-bacnet/lib/npdu');
  const apdu = require('node-bacnet/lib/apdu');
  const whoHas = require('node-bacnet/lib/services/who-has');
  npdu.encode(buffer, enums.NpduControlPriority.NORMAL_MESSAGE, device, null, 255, 0, 0);
  apdu.encodeUnconfirmedServiceRequest(buffer, enums.PduType.UNCONFIRMED_REQUEST,
      enums.UnconfirmedServiceChoice.WHO_HAS);
  const low = cmd.lowLimit === undefined ? -1 : cmd.lowLimit;
  const high = cmd.highLimit === undefined ? -1 : cmd.highLimit;
  whoHas.encode(buffer, low, high, cmd.objectId, cmd.name);
  client.sendBvlc(device, buffer);
}

function probe(device) {
  client.readProperty(device, {type: 8, instance: 4194303}, 77, (err) => {
    const answers = seen;
    seen = [];
    print(err ? {error: 'probe: ' + err.message} : {answers});
  });
}

function run(cmd) {
  const d = cmd.device;
  switch (cmd.op) {
    case 'whoIs':
      seen = [];
      client.whoIs({address: d}, {lowLimit: cmd.lowLimit, highLimit: cmd.highLimit});
      return probe(d);
    case 'whoHas':
      seen = [];
      sendWhoHas(d, cmd);
      return probe(d);
    case 'rp': {
      const options = cmd.index === undefined ? {} : {arrayIndex: cmd.index};
      return client.readProperty(d, cmd.objectId, cmd.property, options, done);
    }
    case 'rpm': {
      const request = cmd.specs.map((s) => ({
        objectId: s.objectId,
        properties: s.properties.map((p) => ({
          id: p.id, index: p.index === undefined ? enums.ASN1_ARRAY_ALL : p.index})),
      }));
      return client.readPropertyMultiple(d, request, {}, done);
    }
    case 'wp':
      return client.writeProperty(d, cmd.objectId, cmd.property,
          [{type: enums.ApplicationTag.REAL, value: 1.5}], {}, done);
    case 'wpm':
      return client.writePropertyMultiple(d, [{objectId: cmd.objectId, values: [
        {property: {id: cmd.property, index: enums.ASN1_ARRAY_ALL},
         value: [{type: enums.ApplicationTag.REAL, value: 1.5}], priority: 0}]}], {}, done);
    case 'cov':
      return client.subscribeCov(d, cmd.objectId, 1, false, false, 60, {}, done);
    default:
      return print({error: 'unknown op ' + cmd.op});
  }
}

client.on('listening', () => {
  process.stdout.write('ready ' + transport.ownAddress.port + '\n');
  const rl = readline.createInterface({input: process.stdin});
  rl.on('line', (line) => {
    try {
      run(JSON.parse(line));
    } catch (e) {
      print({error: 'bad command: ' + e.message});
    }
  });
  rl.on('close', () => client.close());
});
