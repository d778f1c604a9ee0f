// Runs json_test.mjs in headless chromium, whose JSON can write raw JSON (JSON.rawJSON): the path
// that the views take in current browsers. The page maps node:test and node:assert/strict to the
// small stand-ins in browser/ and prints one line per test. Exits 77 (skipped) without chromium.
//   node browser_run.mjs [CHROMIUM]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const chromium = process.argv[2] || process.env.CHROMIUM || '/usr/bin/chromium';
if (!existsSync(chromium)) {
  console.log(`${chromium} is not installed (scripts/setup.sh): the browser's JSON path is not tested`);
  process.exit(77);
}
const here = new URL('.', import.meta.url).href;
const dir = mkdtempSync(join(tmpdir(), 'ui-json-browser-'));
const page = join(dir, 'index.html');
writeFileSync(
  page,
  `<!doctype html><meta charset="utf-8">
<script type="importmap">${JSON.stringify({
    imports: { 'node:test': `${here}browser/test.js`, 'node:assert/strict': `${here}browser/assert.js` },
  })}</script>
<pre id="out">FAIL the tests did not load</pre>
<script type="module">
import { run } from 'node:test';
import '${here}json_test.mjs';
document.getElementById('out').textContent =
  ['JSON.rawJSON ' + typeof JSON.rawJSON, ...run(), 'end'].join('\\n');
</script>
`,
);

let dom = '';
try {
  const args = ['--headless', '--disable-gpu', '--allow-file-access-from-files', `--user-data-dir=${join(dir, 'profile')}`,
    '--virtual-time-budget=10000', '--dump-dom', `file://${page}`];
  // The test's own browser on its own page: as root chromium runs only without its sandbox.
  if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
  dom = execFileSync(chromium, args, { encoding: 'utf8', timeout: 50000, stdio: ['ignore', 'pipe', 'pipe'] });
} catch (e) {
  console.log(`FAIL chromium did not run the page: ${e.message}\n${e.stderr || ''}`);
  process.exit(1);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
const text = (dom.match(/<pre id="out">([\s\S]*?)<\/pre>/) || [, 'FAIL no output in the page'])[1]
  .replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
const lines = text.split('\n');
console.log(lines.join('\n'));
const ran = lines.filter((l) => l.startsWith('ok ') || l.startsWith('FAIL ')).length;
const failed = lines.filter((l) => l.startsWith('FAIL')).length;
if (!lines.includes('JSON.rawJSON function')) {
  console.log('FAIL this chromium cannot write raw JSON: the path under test is not the one taken');
  process.exit(1);
}
if (!lines.includes('end') || ran === 0) process.exit(1);
console.log(`${ran - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
