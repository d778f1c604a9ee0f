// An edge node for the Sparkplug host tests, on the sparkplug-client package: node Temp (alias 1)
// and one device with Speed (Int32, alias 2) and Run (Boolean, alias 3). It publishes its births
// whenever the client connects and whenever a host asks for a rebirth.
//
//   node edge.js <broker url> <group> <node> <device>
//
// Standard input: one JSON request a line.
//   {"op": "ndata" | "ddata", "metrics": [{name | alias, type, value}]}   through the client
//   {"op": "ddeath"}   the device's death, through the client
//   {"op": "raw", "type": "NDATA" | "NDEATH", "seq": n, "metrics": [...]}  on a connection of
//       its own, bypassing the client's sequence numbers (no seq without one)
//   {"op": "death", "bdSeq": n}   an NDEATH with that bdSeq (the last birth's when absent)
// Standard output: one JSON event a line: {"event": "ready"} once both connections are up,
// {"event": "birth", "bdSeq": n}, {"event": "ncmd" | "dcmd", "metrics": [{name, type, value}]}.
'use strict';

const sparkplug = require('sparkplug-client');
const payloads = require('sparkplug-payload').get('spBv1.0');
const mqtt = require('mqtt');
const readline = require('readline');

const [url, group, node, device] = process.argv.slice(2);
let bdSeq = 0;
let clientUp = false;
let rawUp = false;

function say(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function plain(metrics) {
  return (metrics || []).map((m) => ({
    name: m.name,
    type: m.type,
    value: m.value !== null && typeof m.value === 'object' ? String(m.value) : m.value,
  }));
}

const client = sparkplug.newClient({
  serverUrl: url,
  groupId: group,
  edgeNode: node,
  clientId: 'edge-' + node + '-' + process.pid,
  username: 'edge',  // the package asks for both; the test broker takes anyone
  password: 'edge',
  version: 'spBv1.0',
  publishDeath: true,
});
const raw = mqtt.connect(url, {clientId: 'edge-raw-' + process.pid});

function births() {
  const nbirth = {
    timestamp: Date.now(),
    metrics: [
      {name: 'Temp', alias: 1, type: 'Double', value: 20.5},
      {name: 'Node Control/Rebirth', type: 'Boolean', value: false},
    ],
  };
  client.publishNodeBirth(nbirth);
  for (const m of nbirth.metrics) {
    if (m.name === 'bdSeq') bdSeq = Number(m.value);
  }
  client.publishDeviceBirth(device, {
    timestamp: Date.now(),
    metrics: [
      {name: 'Speed', alias: 2, type: 'Int32', value: 5},
      {name: 'Run', alias: 3, type: 'Boolean', value: false},
    ],
  });
  say({event: 'birth', bdSeq: bdSeq});
}

function ready() {
  if (clientUp && rawUp) say({event: 'ready'});
}

client.on('birth', () => {
  births();
  clientUp = true;
  ready();
});
raw.on('connect', () => {
  rawUp = true;
  ready();
});
client.on('ncmd', (payload) => {
  say({event: 'ncmd', metrics: plain(payload.metrics)});
  if ((payload.metrics || []).some((m) => m.name === 'Node Control/Rebirth' && m.value)) births();
});
client.on('dcmd', (dev, payload) => {
  say({event: 'dcmd', device: dev, metrics: plain(payload.metrics)});
});

function rawPublish(type, payload) {
  raw.publish(
      'spBv1.0/' + group + '/' + type + '/' + node, Buffer.from(payloads.encodePayload(payload)),
      {qos: 0});
}

readline.createInterface({input: process.stdin}).on('line', (line) => {
  if (!line.trim()) return;
  const req = JSON.parse(line);
  const payload = {timestamp: Date.now(), metrics: req.metrics || []};
  switch (req.op) {
    case 'ndata':
      client.publishNodeData(payload);
      break;
    case 'ddata':
      client.publishDeviceData(device, payload);
      break;
    case 'ddeath':
      client.publishDeviceDeath(device, payload);
      break;
    case 'raw':
      if (req.seq !== undefined) payload.seq = req.seq;
      rawPublish(req.type, payload);
      break;
    case 'death':
      payload.metrics = [{name: 'bdSeq', type: 'UInt64', value: req.bdSeq === undefined ? bdSeq : req.bdSeq}];
      rawPublish('NDEATH', payload);
      break;
    default:
      say({event: 'error', error: 'unknown op ' + req.op});
  }
});
process.stdin.on('end', () => {
  client.stop();
  raw.end();
});
