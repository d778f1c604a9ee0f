// JSON of the management API with every digit of its 64-bit integers. A JavaScript number holds
// whole numbers exactly only up to 2^53; a UInt64 counter of 18446744073709551615 would otherwise
// show as 18446744073709552000. Whole numbers beyond that range are read as BigInt, written back
// as the same digits, and shown as their digits.

// A BigInt travels through JSON.stringify as this marked text, which stringifyJson turns back into
// the bare number. The NUL that opens it is written as \u0000, so no text of the API collides.
const MARK = '\u0000n';
const MARKED = /"\\u0000n(-?\d+)"/g;

// Any JSON.stringify of a value that holds a BigInt works instead of throwing. Where the platform
// can write raw JSON (JSON.rawJSON) the BigInt is written as its digits, a JSON number; elsewhere
// as the marked text, which stringifyJson turns into the number. The views themselves write and
// copy only through stringifyJson, parseJson and copyJson, so either way no digit is lost.
if (typeof BigInt !== 'undefined' && !BigInt.prototype.toJSON) {
  const raw = typeof JSON.rawJSON === 'function' ? JSON.rawJSON : null;
  // eslint-disable-next-line no-extend-native
  Object.defineProperty(BigInt.prototype, 'toJSON', {
    value() {
      return raw ? raw(this.toString()) : MARK + this.toString();
    },
    configurable: true,
    writable: true,
  });
}

function isDigit(c) {
  return c >= 48 && c <= 57;
}

// The text with every whole number that a double cannot hold exactly written as a marked string,
// strings and other numbers left as they are. Only called when the text has 16 digits in a row.
function markBigIntegers(text) {
  let out = '';
  let from = 0;
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c === 34) {
      // A string: skip to its closing quote.
      i++;
      while (i < n) {
        const d = text.charCodeAt(i);
        if (d === 92) i += 2;
        else if (d === 34) break;
        else i++;
      }
      i++;
      continue;
    }
    if (c === 45 || isDigit(c)) {
      const start = i;
      if (c === 45) i++;
      while (i < n && isDigit(text.charCodeAt(i))) i++;
      let whole = true;
      while (i < n) {
        const d = text.charCodeAt(i);
        if (d === 46 || d === 101 || d === 69 || d === 43 || d === 45 || isDigit(d)) {
          whole = false;
          i++;
        } else {
          break;
        }
      }
      const token = text.slice(start, i);
      if (whole && !Number.isSafeInteger(Number(token))) {
        out += text.slice(from, start) + '"' + MARK.replace('\u0000', '\\u0000') + token + '"';
        from = i;
      }
      continue;
    }
    i++;
  }
  return from === 0 ? text : out + text.slice(from);
}

function revive(key, value) {
  if (typeof value === 'string' && value.startsWith(MARK)) return BigInt(value.slice(MARK.length));
  return value;
}

// JSON.parse, with whole numbers beyond 2^53 as BigInt.
export function parseJson(text) {
  if (!/\d{16}/.test(text)) return JSON.parse(text);
  return JSON.parse(markBigIntegers(text), revive);
}

// JSON.stringify, with BigInt values written as their digits.
export function stringifyJson(value, replacer, space) {
  const text = JSON.stringify(value, replacer, space);
  return text === undefined ? text : text.replace(MARKED, '$1');
}

// A deep copy of JSON data that keeps BigInt values as they are (JSON.parse(JSON.stringify(x))
// would round them where the platform writes them as numbers).
export function copyJson(value) {
  return value === undefined ? undefined : parseJson(stringifyJson(value));
}

// A value as a number for drawing and scaling (a chart, an axis): a BigInt is rounded to the
// nearest double, which no plot can tell apart; anything that is not a number gives null.
export function plotNumber(v) {
  if (typeof v === 'number') return v;
  if (typeof v === 'bigint') return Number(v);
  return null;
}
