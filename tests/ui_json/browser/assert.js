// The few assertions of node:assert/strict that the views' JSON tests use, for a browser page.
function fail(message, fallback) {
  throw new Error(message ? `${message}: ${fallback}` : fallback);
}

function show(v) {
  if (typeof v === 'bigint') return `${v}n`;
  if (typeof v === 'string') return JSON.stringify(v);
  if (Array.isArray(v)) return `[${v.map(show).join(', ')}]`;
  if (v && typeof v === 'object') {
    return `{${Object.keys(v).map((k) => `${k}: ${show(v[k])}`).join(', ')}}`;
  }
  return String(v);
}

function same(a, b) {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  if (Array.isArray(a) && a.length !== b.length) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(b, k) && same(a[k], b[k]));
}

export default {
  equal(got, want, message) {
    if (!Object.is(got, want)) fail(message, `${show(got)} !== ${show(want)}`);
  },
  notEqual(got, want, message) {
    if (Object.is(got, want)) fail(message, `${show(got)} is the same as ${show(want)}`);
  },
  deepEqual(got, want, message) {
    if (!same(got, want)) fail(message, `${show(got)} is not ${show(want)}`);
  },
  throws(fn, kind, message) {
    try {
      fn();
    } catch (e) {
      if (kind && !(e instanceof kind)) fail(message, `threw ${e}, not a ${kind.name}`);
      return;
    }
    fail(message, 'did not throw');
  },
};
