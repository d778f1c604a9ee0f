// A BACnet/IP device on 127.0.0.1 and the UDP port given as the only argument, for the BACnet
// client's and driver's tests. It prints "ready" once it listens, then one line per write it
// takes: "wrote <type>:<instance> <property> <application tag> <value> <priority>".
// Objects (type:instance, present-value unless named):
//   0:1 (analog-input) real 21.5, object-name "Zone temp", status-flags no flag set
//   1:1 (analog-output), 2:3 (analog-value) reals, writable
//   3:1 (binary-input) enumerated 1; 4:1 (binary-output) enumerated 0, writable
//   19:1 (multi-state-value) unsigned 3, writable; 40:1 (character-string-value) "idle", writable
//   8:1234 (the device object) its object-identifier only
// Any other object answers Error object/unknown-object, except analog-input 98, which answers a
// Reject (unrecognized service), and analog-input 97, which answers an Abort (other).
// A Who-Is is answered with two I-Ams of device 1234.
// ReadPropertyMultiple is answered with each property's value or its own error (the same as a
// ReadProperty of it would get). Further arguments play other devices: "no-rpm" rejects it
// (unrecognized service); "max-apdu=N" aborts it (segmentation not supported) when its
// acknowledgement would be longer than N octets; "abort-rpm" aborts every one (segmentation not
// supported); "silent-rpm" never answers one; "log-rpm" prints "rpm <properties>" for each (and
// "rp" for each ReadProperty);
// "segment-apdu=N" answers it, when its acknowledgement would be longer than N octets, with the
// first segment of a segmented ComplexACK (N octets), as a device does that segments whatever
// the request accepts;
// "max-properties=N" rejects one naming more than N properties (too-many-arguments);
// "silent-object=T:I" never answers a request that names object T:I; "error-rpm" answers one
// that names an unknown object with a single Error object/unknown-object for the whole request. A line "silent" on standard
// input stops every answer, "answer" starts them again.
'use strict';
const Bacnet = require('node-bacnet');

const port = Number(process.argv[2]);
const options = process.argv.slice(3);
const noRpm = options.includes('no-rpm');
const abortRpm = options.includes('abort-rpm');
const silentRpm = options.includes('silent-rpm');
const logRpm = options.includes('log-rpm');
const maxApduOption = options.find((o) => o.startsWith('max-apdu='));
const maxApdu = maxApduOption ? Number(maxApduOption.slice('max-apdu='.length)) : 1476;
const maxPropertiesOption = options.find((o) => o.startsWith('max-properties='));
const maxProperties = maxPropertiesOption ?
  Number(maxPropertiesOption.slice('max-properties='.length)) : Infinity;
const errorRpm = options.includes('error-rpm');
const segmentOption = options.find((o) => o.startsWith('segment-apdu='));
const segmentApdu = segmentOption ? Number(segmentOption.slice('segment-apdu='.length)) : Infinity;
const silentObjectOption = options.find((o) => o.startsWith('silent-object='));
const silentObject = silentObjectOption ? silentObjectOption.slice('silent-object='.length) : '';
let silent = false;
const services = require('node-bacnet/lib/services');
const T = Bacnet.enum.ApplicationTag;
const objects = {
  '0:1': {85: {type: T.REAL, value: 21.5},
          77: {type: T.CHARACTER_STRING, value: 'Zone temp'},
          111: {type: T.BIT_STRING, value: {value: [0], bitsUsed: 4}}},
  '1:1': {85: {type: T.REAL, value: 0}},
  '2:3': {85: {type: T.REAL, value: 1.25}},
  '3:1': {85: {type: T.ENUMERATED, value: 1}},
  '4:1': {85: {type: T.ENUMERATED, value: 0}},
  '19:1': {85: {type: T.UNSIGNED_INTEGER, value: 3}},
  '40:1': {85: {type: T.CHARACTER_STRING, value: 'idle'}},
  '8:1234': {75: {type: T.OBJECTIDENTIFIER, value: {type: 8, instance: 1234}}},
};

const client = new Bacnet({port: port, interface: '127.0.0.1', apduTimeout: 1000});

// Reject and Abort have no builder in the library: their four octets are sent as they are.
function sendRaw(receiver, apdu) {
  const [address, p] = receiver.address.split(':');
  const npdu = Buffer.concat([Buffer.from([0x01, 0x00]), Buffer.from(apdu)]);
  const bvlc = Buffer.concat([Buffer.from([0x81, 0x0a, 0, npdu.length + 4]), npdu]);
  client._transport._server.send(bvlc, Number(p), address);
}

function lookup(objectId, property) {
  const key = objectId.type + ':' + objectId.instance;
  return objects[key] && objects[key][property];
}

function answerSpecial(content, objectId) {
  if (objectId.type !== 0) return false;
  if (objectId.instance === 98) {
    sendRaw(content.header.sender, [0x60, content.invokeId, 9]);
    return true;
  }
  if (objectId.instance === 97) {
    sendRaw(content.header.sender, [0x71, content.invokeId, 0]);
    return true;
  }
  return false;
}

client.on('readProperty', (content) => {
  const p = content.payload;
  if (logRpm) process.stdout.write('rp\n');
  if (silent || p.objectId.type + ':' + p.objectId.instance === silentObject) return;
  if (answerSpecial(content, p.objectId)) return;
  const v = lookup(p.objectId, p.property.id);
  if (!v) {
    client.errorResponse(content.header.sender, content.service, content.invokeId,
                         Bacnet.enum.ErrorClass.OBJECT, Bacnet.enum.ErrorCode.UNKNOWN_OBJECT);
    return;
  }
  client.readPropertyResponse(content.header.sender, content.invokeId, p.objectId, p.property,
                              [v]);
});

client.on('readPropertyMultiple', (content) => {
  const specs = content.payload.properties;
  const count = specs.reduce((n, spec) => n + spec.properties.length, 0);
  if (logRpm) process.stdout.write(`rpm ${count}\n`);
  if (silent) return;
  if (specs.some((spec) => spec.objectId.type + ':' + spec.objectId.instance === silentObject)) {
    return;
  }
  if (count > maxProperties) {
    sendRaw(content.header.sender, [0x60, content.invokeId, 7]);
    return;
  }
  if (noRpm) {
    sendRaw(content.header.sender, [0x60, content.invokeId, 9]);
    return;
  }
  if (silentRpm) return;
  if (abortRpm) {
    sendRaw(content.header.sender, [0x71, content.invokeId, 4]);
    return;
  }
  if (errorRpm && specs.some((spec) => spec.properties.some((p) => !lookup(spec.objectId, p.id)))) {
    client.errorResponse(content.header.sender, content.service, content.invokeId,
                         Bacnet.enum.ErrorClass.OBJECT, Bacnet.enum.ErrorCode.UNKNOWN_OBJECT);
    return;
  }
  const values = specs.map((spec) => ({
    objectId: spec.objectId,
    values: spec.properties.map((property) => {
      const v = lookup(spec.objectId, property.id);
      const value = v ? [v] : [{value: {type: 'BacnetError', errorClass: Bacnet.enum.ErrorClass.OBJECT,
                                        errorCode: Bacnet.enum.ErrorCode.UNKNOWN_OBJECT}}];
      return {property: property, value: value};
    }),
  }));
  // The acknowledgement's length: the ComplexACK header (3 octets) and the results.
  const probe = {buffer: Buffer.alloc(65536), offset: 0};
  services.readPropertyMultiple.encodeAcknowledge(probe, values);
  if (3 + probe.offset > maxApdu) {
    sendRaw(content.header.sender, [0x71, content.invokeId, 4]);
    return;
  }
  if (3 + probe.offset > segmentApdu) {
    // ComplexACK, segmented, more follows; sequence 0, window 1, service 14.
    const head = [0x3c, content.invokeId, 0, 1, 14];
    const part = probe.buffer.subarray(0, segmentApdu - head.length);
    sendRaw(content.header.sender, [...head, ...part]);
    return;
  }
  client.readPropertyMultipleResponse(content.header.sender, content.invokeId, values);
});

client.on('writeProperty', (content) => {
  const p = content.payload;
  const prop = p.value.property.id;
  const v = lookup(p.objectId, prop);
  if (!v) {
    client.errorResponse(content.header.sender, content.service, content.invokeId,
                         Bacnet.enum.ErrorClass.OBJECT, Bacnet.enum.ErrorCode.UNKNOWN_OBJECT);
    return;
  }
  const written = p.value.value[0];
  v.value = written.value;
  process.stdout.write(`wrote ${p.objectId.type}:${p.objectId.instance} ${prop} ${written.type} ` +
                       `${written.value} ${p.value.priority}\n`);
  client.simpleAckResponse(content.header.sender, content.service, content.invokeId);
});

client.on('whoIs', (content) => {
  for (let i = 0; i < 2; i++) {
    client.iAmResponse(content.header.sender, 1234, Bacnet.enum.Segmentation.NO_SEGMENTATION, 260);
  }
});

client.on('listening', () => process.stdout.write('ready\n'));
client.on('error', (err) => process.stderr.write('error ' + err.message + '\n'));
let pending = '';
process.stdin.on('data', (chunk) => {
  pending += chunk.toString();
  let at;
  while ((at = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, at).trim();
    pending = pending.slice(at + 1);
    if (line === 'silent') silent = true;
    if (line === 'answer') silent = false;
  }
});
process.stdin.on('end', () => {
  client.close();
  process.exit(0);
});
process.stdin.resume();
