// Loads the console of a running VIRN in Debian's headless Chromium and
// checks what an operator must see:
//
//   node console-check.mjs BASE_URL SCREENSHOT_DIR EXPECTED_JSON
//
// EXPECTED_JSON: {"modules": [ids...], "anomalous": id, "anomaly_time": "YYYY-MM-DD HH:MM:SS",
//                 "script_module": id, "script_name": "<script>alert(1)</script>"}
// Prints one line per check and "N passed, N failed" at the end; exits 1 on
// any failure.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const [base, shotDir, expectedText] = process.argv.slice(2);
const expected = JSON.parse(expectedText);
let passed = 0;
let failed = 0;
function check(ok, what, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok   ${what}`);
  } else {
    failed += 1;
    console.log(`FAIL ${what}${detail ? `: ${detail}` : ''}`);
  }
}

// A fresh profile: nothing of an earlier run, nothing that phones home.
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'virn-chromium-'));
const browser = await puppeteer.launch({
  executablePath: process.env.VIRN_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  userDataDir: profile,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-dev-shm-usage', `--user-data-dir=${profile}`,
  ],
});

try {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' || msg.type() === 'warn') problems.push(`console ${msg.type()}: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('dialog', async (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    await dialog.dismiss();
  });
  // Nothing may come from anywhere but the console itself.
  page.on('request', (request) => {
    if (!request.url().startsWith(base) && !request.url().startsWith('data:')) {
      problems.push(`request outside the console: ${request.url()}`);
    }
  });
  page.on('requestfailed', (request) => problems.push(`failed request: ${request.url()}`));

  // The overview, on a phone-sized screen and on a desk-sized one.
  await page.setViewport({ width: 1440, height: 900 });
  // The index reads the folders in the background: the rows land within a pass.
  let listed = [];
  const deadline = Date.now() + 60_000;
  let response;
  while (Date.now() < deadline) {
    response = await page.goto(`${base}/`, { waitUntil: 'load' });
    listed = await page.$$eval('#series tr[data-module]', (rows) => rows.map((r) => Number(r.dataset.module)));
    const rowsKnown = await page.$$eval('#series tr[data-module] td:nth-child(5)', (cells) =>
      cells.every((c) => c.textContent !== '-' && c.textContent !== '0'));
    const hasEvent = await page.$$eval(`#series tr[data-module="${expected.anomalous}"] td:nth-child(9)`,
      (cells) => cells.length === 1 && cells[0].textContent !== '-');
    const judged = await page.$$eval('#series tr[data-module] td:nth-child(7)',
      (cells) => cells.every((c) => c.textContent !== '-'));
    if (expected.modules.every((id) => listed.includes(id)) && rowsKnown && hasEvent && judged) break;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  check(response && response.status() === 200, 'the overview answers 200', response && String(response.status()));
  check(expected.modules.every((id) => listed.includes(id)), 'every series is listed',
    `listed ${JSON.stringify(listed)}, expected ${JSON.stringify(expected.modules)}`);
  const verdicts = await page.$$eval('#series tr[data-module] td:nth-child(7)', (cells) => cells.map((c) => c.textContent));
  check(verdicts.every((v) => v === 'normal' || v === 'anomalous'), "every series shows its model's verdict",
    JSON.stringify(verdicts));
  const nameCell = await page.$eval(`#series tr[data-module="${expected.script_module}"] td:nth-child(2)`,
    (td) => ({ text: td.textContent, elements: td.querySelectorAll('*').length }));
  check(nameCell.text === expected.script_name && nameCell.elements === 0,
    'the <script> module name shows as text', JSON.stringify(nameCell));
  check((await page.$$('script')).length === 0, 'the page runs no script');
  const viewport = await page.$eval('meta[name="viewport"]', (m) => m.content);
  check(viewport.includes('width=device-width'), 'the page declares a viewport for phones');
  const refresh = await page.$eval('meta[http-equiv="refresh"]', (m) => m.content);
  check(Number(refresh) > 0, 'the page refreshes itself', refresh);
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, 'console-overview.png'), fullPage: true });

  // The filter and the sort work through links alone.
  await page.goto(`${base}/?q=${encodeURIComponent(String(expected.anomalous))}`, { waitUntil: 'load' });
  const filtered = await page.$$eval('#series tr[data-module]', (rows) => rows.map((r) => Number(r.dataset.module)));
  check(filtered.includes(expected.anomalous) && filtered.length < listed.length, 'the filter narrows the list',
    JSON.stringify(filtered));

  await page.setViewport({ width: 390, height: 844, isMobile: true });
  await page.goto(`${base}/`, { waitUntil: 'load' });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 1, 'on a phone the page does not scroll sideways (tables scroll in their box)', String(overflow));

  // The anomalous series' page.
  await page.setViewport({ width: 1280, height: 900 });
  response = await page.goto(`${base}/series/${expected.anomalous}`, { waitUntil: 'load' });
  check(response.status() === 200, 'the series page answers 200', String(response.status()));
  const markers = await page.$$eval('#plot svg circle.anomaly title', (titles) => titles.map((t) => t.textContent));
  check(markers.some((t) => t.startsWith(expected.anomaly_time)), 'the fed anomaly is marked in the plot',
    JSON.stringify(markers));
  check((await page.$$('#plot svg polygon.band')).length === 1, "the plot shows the model's band");
  const listedAnomalies = await page.$$eval('#anomalies tr.anomaly', (rows) =>
    rows.map((r) => Array.from(r.cells).map((c) => c.textContent)));
  const row = listedAnomalies.find((cells) => cells[0] === expected.anomaly_time);
  check(row !== undefined && row.length === 7 && row.slice(2, 6).every((c) => /\d/.test(c)) && row[6].length > 0,
    'the anomaly is listed with its expected value, band, score, threshold and reason', JSON.stringify(listedAnomalies));
  const events = await page.$$eval('#events tr', (rows) => rows.length);
  check(events === 2, "the module's one event is listed, none for the rows after it", String(events));
  await page.screenshot({ path: path.join(shotDir, 'console-series.png'), fullPage: true });

  // The series named <script>: its page shows the name as text too.
  await page.goto(`${base}/series/${expected.script_module}`, { waitUntil: 'load' });
  const heading = await page.$eval('h1 .module-name', (e) => ({ text: e.textContent, elements: e.children.length }));
  check(heading.text === expected.script_name && heading.elements === 0, 'the series page shows the name as text',
    JSON.stringify(heading));

  // Ids that are no module id.
  for (const bad of ['abc', '12x', '99999999']) {
    response = await page.goto(`${base}/series/${bad}`, { waitUntil: 'load' });
    check(response.status() === 404, `/series/${bad} is 404`, String(response.status()));
  }
  const unexpected = problems.filter((p) => !/status of 404/.test(p));
  check(unexpected.length === 0, 'no console error, dialog or outside request', JSON.stringify(unexpected));
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
