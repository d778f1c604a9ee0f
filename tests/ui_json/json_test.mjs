// The views read the API's 64-bit integers with every digit and write them back the same; every
// other JSON reads as JSON.parse reads it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { copyJson, parseJson, plotNumber, stringifyJson } from '../../ui/lib/json.js';

test('whole numbers beyond 2^53 read as BigInt, every other value as JSON.parse reads it', () => {
  const cases = [
    ['18446744073709551615', 18446744073709551615n],
    ['-9223372036854775808', -9223372036854775808n],
    ['9007199254740993', 9007199254740993n],
    ['9007199254740991', 9007199254740991],  // 2^53 - 1: a number still
    ['-9007199254740991', -9007199254740991],
    ['1234567890123456.5', 1234567890123456.5],  // not whole: a number
    ['1e21', 1e21],
    ['12345678901234567e3', 12345678901234567e3],
    ['"18446744073709551615"', '18446744073709551615'],  // a text stays a text
    ['"a \\" 18446744073709551615"', 'a " 18446744073709551615'],
    ['[1, 18446744073709551615, -2.5, true, null]', [1, 18446744073709551615n, -2.5, true, null]],
    [
      '{"tagId":"c","value":18446744073709551615,"raw":[],"min":-9223372036854775808,"n":7}',
      { tagId: 'c', value: 18446744073709551615n, raw: [], min: -9223372036854775808n, n: 7 },
    ],
  ];
  for (const [text, want] of cases) {
    assert.deepEqual(parseJson(text), want, text);
  }
  assert.throws(() => parseJson('{"value": 18446744073709551615'), SyntaxError);
});

test('BigInt values are written as their digits, also inside other stringify calls', () => {
  const value = { value: 18446744073709551615n, list: [-9223372036854775808n, 1.5], text: 'x' };
  const text = stringifyJson(value);
  assert.equal(text, '{"value":18446744073709551615,"list":[-9223372036854775808,1.5],"text":"x"}');
  assert.deepEqual(parseJson(text), value);
  // A copy made with the views' own copy keeps the digits to the next write; one made with the
  // platform's functions too where they cannot write raw JSON (where they can, JSON.stringify
  // writes the number and JSON.parse rounds it: the views never copy that way).
  assert.equal(stringifyJson(copyJson(value)), text);
  if (typeof JSON.rawJSON !== 'function') assert.equal(stringifyJson(JSON.parse(JSON.stringify(value))), text);
  assert.equal(stringifyJson(undefined), undefined);
});

test('the platform JSON.stringify writes a BigInt as a JSON number where it can write raw JSON', () => {
  const text = JSON.stringify({ value: 18446744073709551615n });
  if (typeof JSON.rawJSON === 'function') {
    assert.equal(text, '{"value":18446744073709551615}');
  } else {
    assert.equal(stringifyJson(JSON.parse(text)), '{"value":18446744073709551615}');
  }
});

test('copies keep BigInt values; plotted values are numbers, never BigInt', () => {
  const record = { id: 'd', limits: [18446744073709551615n, -9223372036854775808n], gain: 2.5, on: true };
  const copy = copyJson(record);
  assert.deepEqual(copy, record);
  assert.notEqual(copy.limits, record.limits);
  assert.equal(copyJson(undefined), undefined);
  const cases = [
    [18446744073709551615n, 18446744073709551615],
    [-9223372036854775808n, -9223372036854775808],
    [2.5, 2.5],
    [true, null],
    ['7', null],
    [null, null],
  ];
  for (const [v, want] of cases) {
    const got = plotNumber(v);
    assert.equal(got, want, String(v));
    if (got !== null) assert.equal(typeof (got - 1), 'number');
  }
});
