// How tags address their values: registers of a given type, or a protocol's own address text.
import { makeId } from '../components/ProjectScope';

export const REGISTER_TYPES = ['holding', 'input', 'coil', 'discrete'];

// Registers (16 bits) a value of the type occupies.
export function registersFor(dataType, current) {
  switch (dataType) {
    case 'int32':
    case 'uint32':
    case 'float32':
      return 2;
    case 'int64':
    case 'uint64':
    case 'float64':
      return 4;
    case 'ascii':
    case 'hex':
      return Math.max(1, current || 1);
    default:
      return 1;
  }
}

// How tags of a protocol are addressed: "register" for protocols that read numbered registers and
// coils, "path" for those whose description says how their addresses are written.
export function addressFormOf(kind) {
  if (!kind) return 'path';
  const text = kind.description || '';
  if (/\baddress(es)?\b/i.test(text) && !/\bFC0\d/.test(text)) return 'path';
  return /\bFC0\d|\bregisters?\b|\bcoils?\b/i.test(text) ? 'register' : 'path';
}

// The sentence of a protocol's description that says how addresses are written.
export function addressHelp(kind) {
  if (!kind) return '';
  const sentences = (kind.description || '').split(/(?<=\.)\s+/);
  return sentences.find((s) => /address|named|symbolic|variables are/i.test(s)) || '';
}

// A new enabled tag of a device (or a calculated one without), read as one 16-bit register or
// by the protocol's address text, polled every second.
export function newTag(name, taken, source) {
  const tag = {
    tagId: makeId(name, taken),
    name,
    enabled: true,
    dataType: 'uint16',
    byteOrder: 'ABCD',
    scale: 1,
    pollIntervalMs: 1000,
    source: source || {},
  };
  if (!source || !source.deviceId) tag.expression = '';
  return tag;
}
