// node:test's test() for a browser page: the tests are kept, and run() runs them in turn and
// gives one line for each, "ok NAME" or "FAIL NAME: why".
const tests = [];

export function test(name, fn) {
  tests.push([name, fn]);
}

export function run() {
  return tests.map(([name, fn]) => {
    try {
      fn();
      return `ok ${name}`;
    } catch (e) {
      return `FAIL ${name}: ${e && e.message}`;
    }
  });
}
