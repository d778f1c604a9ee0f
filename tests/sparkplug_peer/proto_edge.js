// An edge node for the Sparkplug host tests written from the protocol's own text, on protobufjs
// and mqtt alone: the payload schema is declared here, and every value goes in the field its
// data type names, signed integers as their two's-complement bits (Int8, Int16 and Int32 in the
// 32-bit int_value, Int64 in the 64-bit long_value). Unlike the sparkplug-client package, it can
// leave a metric's datatype out of a data message, as nodes do once the birth has given it.
//
//   node proto_edge.js <broker url> <group> <node>
//
// Standard input: one JSON request a line.
//   {"op": "birth", "device": d, "metrics": [{name, alias, type, value}]}
//       an NBIRTH (bdSeq and Node Control/Rebirth added; seq 0), or a DBIRTH with a device; the
//       births are kept and published again when a host asks for a rebirth. With "alone": true
//       an NBIRTH goes without the DBIRTHs kept, which are forgotten (a node restarted before
//       its devices are back)
//   {"op": "data", "device": d, "datatype": false, "metrics": [{name | alias, type, value}]}
//       an NDATA or DDATA; with "datatype": false no metric carries its datatype (the type only
//       chooses the value field)
// 64-bit values (Int64, UInt64, DateTime) may be decimal texts.
// Standard output: one JSON event a line: {"event": "ready"} once connected and subscribed,
// {"event": "birth"} after each NBIRTH with its DBIRTHs, {"event": "ncmd" | "dcmd", "device",
// "metrics": [{name, datatype, field, value}]} with `field` the value field that came and
// `value` its number as a decimal text (booleans, floats and texts as they are).
'use strict';

const protobuf = require('protobufjs');
const Long = require('long');
const mqtt = require('mqtt');
const readline = require('readline');

const [url, group, node] = process.argv.slice(2);

const schema = `
syntax = "proto2";
package spb;
message Payload {
  message Metric {
    optional string name = 1;
    optional uint64 alias = 2;
    optional uint64 timestamp = 3;
    optional uint32 datatype = 4;
    optional bool is_historical = 5;
    optional bool is_transient = 6;
    optional bool is_null = 7;
    oneof value {
      uint32 int_value = 10;
      uint64 long_value = 11;
      float float_value = 12;
      double double_value = 13;
      bool boolean_value = 14;
      string string_value = 15;
      bytes bytes_value = 16;
    }
  }
  optional uint64 timestamp = 1;
  repeated Metric metrics = 2;
  optional uint64 seq = 3;
  optional string uuid = 4;
  optional bytes body = 5;
}
`;
const Payload = protobuf.parse(schema, {keepCase: true}).root.lookupType('spb.Payload');

const dataTypes = {
  Int8: 1, Int16: 2, Int32: 3, Int64: 4, UInt8: 5, UInt16: 6, UInt32: 7, UInt64: 8, Float: 9,
  Double: 10, Boolean: 11, String: 12, DateTime: 13, Text: 14, UUID: 15, Bytes: 17, File: 18,
};

function say(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

// The value field and its content for a value of that type.
function valueField(type, value) {
  switch (type) {
    case 'Int8':
    case 'Int16':
    case 'Int32':
      return ['int_value', Number(value) >>> 0];
    case 'UInt8':
    case 'UInt16':
    case 'UInt32':
      return ['int_value', Number(value)];
    case 'Int64':
    case 'DateTime':
      return ['long_value', Long.fromString(String(value), false).toUnsigned()];
    case 'UInt64':
      return ['long_value', Long.fromString(String(value), true)];
    case 'Float':
      return ['float_value', value];
    case 'Double':
      return ['double_value', value];
    case 'Boolean':
      return ['boolean_value', value];
    case 'Bytes':
    case 'File':
      return ['bytes_value', Buffer.from(value, 'hex')];
    default:
      return ['string_value', String(value)];
  }
}

function metricOut(m, withType) {
  const out = {};
  if (m.name !== undefined) out.name = m.name;
  if (m.alias !== undefined) out.alias = Long.fromValue(m.alias, true);
  if (withType) out.datatype = dataTypes[m.type];
  if (m.value === null) {
    out.is_null = true;
  } else {
    const [field, v] = valueField(m.type, m.value);
    out[field] = v;
  }
  return out;
}

let seq = 0;
const bdSeq = 0;  // one connection, one session
let nodeBirth = null;
const deviceBirths = new Map();

function topic(type, device) {
  return 'spBv1.0/' + group + '/' + type + '/' + node + (device ? '/' + device : '');
}

function encode(metrics, withSeq) {
  const msg = {timestamp: Long.fromNumber(Date.now(), true), metrics: metrics};
  if (withSeq !== undefined) msg.seq = Long.fromNumber(withSeq, true);
  return Buffer.from(Payload.encode(Payload.fromObject(msg)).finish());
}

function nextSeq() {
  seq = (seq + 1) % 256;
  return seq;
}

const client = mqtt.connect(url, {
  clientId: 'proto-edge-' + node + '-' + process.pid,
  clean: true,
  will: {
    topic: topic('NDEATH'),
    payload: encode([{name: 'bdSeq', datatype: 8, long_value: Long.fromNumber(bdSeq, true)}]),
    qos: 1,
    retain: false,
  },
});

function publishBirths() {
  if (nodeBirth === null) return;
  seq = 0;
  const metrics = [
    {name: 'bdSeq', datatype: 8, long_value: Long.fromNumber(bdSeq, true)},
    {name: 'Node Control/Rebirth', datatype: 11, boolean_value: false},
  ].concat(nodeBirth.map((m) => metricOut(m, true)));
  client.publish(topic('NBIRTH'), encode(metrics, 0), {qos: 0});
  for (const [device, ms] of deviceBirths) {
    client.publish(
        topic('DBIRTH', device), encode(ms.map((m) => metricOut(m, true)), nextSeq()), {qos: 0});
  }
  say({event: 'birth'});
}

function commandOut(m) {
  const out = {name: m.name, datatype: m.datatype === undefined ? null : m.datatype};
  if (m.value !== undefined) {
    const v = m[m.value];
    out.field = m.value;
    out.value = Long.isLong(v) ? v.toUnsigned().toString() :
        typeof v === 'number' && m.value === 'int_value' ? String(v) : v;
  }
  return out;
}

client.on('message', (t, buf) => {
  const parts = t.split('/');
  const payload = Payload.decode(buf);
  if (parts[2] === 'NCMD') {
    say({event: 'ncmd', metrics: payload.metrics.map(commandOut)});
    if (payload.metrics.some((m) => m.name === 'Node Control/Rebirth' && m.boolean_value)) {
      publishBirths();
    }
  } else if (parts[2] === 'DCMD') {
    say({event: 'dcmd', device: parts[4], metrics: payload.metrics.map(commandOut)});
  }
});

client.on('connect', () => {
  client.subscribe([topic('NCMD'), topic('DCMD') + '/+'], {qos: 0}, (err) => {
    if (err) {
      say({event: 'error', error: String(err)});
      return;
    }
    say({event: 'ready'});
  });
});
client.on('error', (err) => say({event: 'error', error: String(err)}));

readline.createInterface({input: process.stdin}).on('line', (line) => {
  if (!line.trim()) return;
  const req = JSON.parse(line);
  const metrics = req.metrics || [];
  switch (req.op) {
    case 'birth':
      if (req.device) {
        deviceBirths.set(req.device, metrics);
        client.publish(
            topic('DBIRTH', req.device), encode(metrics.map((m) => metricOut(m, true)), nextSeq()),
            {qos: 0});
      } else {
        nodeBirth = metrics;
        if (req.alone) deviceBirths.clear();
        publishBirths();
      }
      break;
    case 'data':
      client.publish(
          topic(req.device ? 'DDATA' : 'NDATA', req.device),
          encode(metrics.map((m) => metricOut(m, req.datatype !== false)), nextSeq()), {qos: 0});
      break;
    default:
      say({event: 'error', error: 'unknown op ' + req.op});
  }
});
process.stdin.on('end', () => client.end());
