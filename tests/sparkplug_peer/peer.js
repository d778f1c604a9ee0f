// Cross-check peer for the Sparkplug B payload codec: encodes and decodes payloads with the
// sparkplug-payload package (protobuf.js underneath).
//
// Reads a JSON list of requests on standard input and writes a JSON list of answers:
//   {"op": "encode", "payload": {...}}  ->  {"hex": "..."}
//     payload: timestamp, seq (decimal texts), uuid, body (hex), metrics: [{name, alias,
//     timestamp (decimal texts), type (a type name), value, isHistorical, isTransient,
//     properties: {key: {type, value}}, metadata}]. 64-bit values (Int64, UInt64, DateTime) are
//     decimal texts; Bytes and File values are hex texts; data sets, templates and property sets
//     are given as the package takes them; a null value marks the metric null.
//   {"op": "decode", "hex": "..."}  ->  {"payload": ..., "fields": ...}
//     payload: what the package's decodePayload gives; fields: the protobuf message as read.
//     64-bit numbers are written as decimal texts and byte strings as hex texts.
'use strict';

const sparkplug = require('sparkplug-payload').get('spBv1.0');
const Long = require('long');
const proto = require('sparkplug-payload/lib/sparkplugPayloadProto');

const Payload = proto.org.eclipse.tahu.protobuf.Payload;

function valueIn(type, value) {
  if (value === null || value === undefined) return value;
  switch (type) {
    case 'Int64':
    case 'DateTime':
      return Long.fromString(String(value), false);
    case 'UInt64':
      return Long.fromString(String(value), true);
    case 'Bytes':
    case 'File':
      return Buffer.from(value, 'hex');
    default:
      return value;
  }
}

function longIn(text) {
  return text === undefined || text === null ? text : Long.fromString(String(text), false);
}

function propertiesIn(props) {
  if (!props) return props;
  const out = {};
  for (const [key, p] of Object.entries(props)) {
    out[key] = {type: p.type, value: valueIn(p.type, p.value)};
  }
  return out;
}

function payloadIn(p) {
  return {
    timestamp: longIn(p.timestamp),
    seq: longIn(p.seq),
    uuid: p.uuid,
    body: p.body === undefined ? undefined : Buffer.from(p.body, 'hex'),
    metrics: (p.metrics || []).map((m) => ({
      name: m.name,
      alias: longIn(m.alias),
      timestamp: longIn(m.timestamp),
      type: m.type,
      value: valueIn(m.type, m.value),
      isHistorical: m.isHistorical,
      isTransient: m.isTransient,
      properties: propertiesIn(m.properties),
      metadata: m.metadata,
    })),
  };
}

// Longs become decimal texts, byte strings hex texts; everything else as it is.
function plain(v) {
  if (v === null || v === undefined) return v === undefined ? null : v;
  if (Long.isLong(v)) return v.toString();
  if (typeof v === 'bigint') return v.toString();
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  if (Array.isArray(v)) return v.map(plain);
  if (typeof v === 'object') {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = plain(x);
    return out;
  }
  if (typeof v === 'number' && !Number.isFinite(v)) return String(v);
  return v;
}

function answer(req) {
  try {
    if (req.op === 'encode') {
      const bytes = sparkplug.encodePayload(payloadIn(req.payload));
      return {hex: Buffer.from(bytes).toString('hex')};
    }
    if (req.op === 'decode') {
      const bytes = Buffer.from(req.hex, 'hex');
      const fields = Payload.toObject(Payload.decode(bytes), {longs: String, defaults: false});
      return {payload: plain(sparkplug.decodePayload(bytes)), fields: plain(fields)};
    }
    return {error: 'unknown op ' + req.op};
  } catch (e) {
    return {error: String(e && e.message ? e.message : e)};
  }
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const requests = JSON.parse(input);
  process.stdout.write(JSON.stringify(requests.map(answer)));
});
