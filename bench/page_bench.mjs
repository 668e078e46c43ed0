#!/usr/bin/env node
/**
 * The page at scale: Debian's chromium (playwright-core) against the real executable in
 * browser-host mode, each figure beside a reference built in the same browser in the same
 * sitting. See bench/README.md ("The page at scale").
 *
 *   node bench/page_bench.mjs build/morrowdesk build/resources/portfolios/Sample-Portfolio.mwdb \
 *       [--cases holdings,quotes,history,arrows,bulk,booking] [--holdings 1000,5000] [--runs 3] [--json out.json]
 *       [--cache cold|warm]
 */
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, chmodSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { createServer as netServer } from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = resolve(HERE, '..');
const require = createRequire(join(ROOT, 'tests/e2e/package.json'));
const { chromium } = require('playwright-core');
const CHART_JS = join(ROOT, 'renderer/node_modules/chart.js/dist/chart.umd.js');

// ---- arguments -------------------------------------------------------------------------------

const argv = process.argv.slice(2);
const positional = argv.filter((a, i) => !a.startsWith('--') && !(i > 0 && argv[i - 1].startsWith('--')));
const option = (name, fallback) => {
  const at = argv.indexOf(`--${name}`);
  return at === -1 ? fallback : argv[at + 1];
};
if (positional.length < 2) {
  console.error('usage: page_bench.mjs MORROWDESK_EXE BASE_PORTFOLIO [--cases a,b] [--runs N] [--json FILE]');
  process.exit(2);
}
const EXE = resolve(positional[0]);
const BASE = resolve(positional[1]);
const CASES = option('cases', 'holdings,quotes,history,arrows,bulk').split(',');
const RUNS = Number(option('runs', '3'));
const JSON_OUT = option('json', null);
// The holdings' start-up. cold: every reload of the product fetches and compiles its scripts
// anew, as a first start does; warm: they come from the browser's cache, as on a later start of
// the window, whose web view keeps its cache on disk.
const CACHE = option('cache', 'cold');
if (!['cold', 'warm'].includes(CACHE)) {
  console.error('--cache takes cold or warm');
  process.exit(2);
}
const WORK = mkdtempSync(join(tmpdir(), 'morrowdesk-page-bench-'));
const results = {};

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const ms = (value) => `${value.toFixed(1)} ms`;
const ratio = (a, b) => `${(a / b).toFixed(2)} x`;
const load = () =>
  loadavg()
    .map((v) => v.toFixed(2))
    .join(' ');
function report(name, fields) {
  results[name] = { ...fields, load: load() };
  const text = Object.entries(fields)
    .map(([k, v]) => `${k} ${typeof v === 'number' ? (Number.isInteger(v) ? v : v.toFixed(2)) : v}`)
    .join(' | ');
  console.log(`${name}: ${text} | load ${load()}`);
}

// ---- portfolios ------------------------------------------------------------------------------

function portfolio(name, args) {
  const out = join(WORK, `${name}.mwdb`);
  const run = spawnSync('python3', [join(HERE, 'gen_portfolio.py'), BASE, out, ...args], { stdio: 'inherit' });
  if (run.status !== 0) throw new Error(`gen_portfolio.py ${args.join(' ')} failed`);
  return out;
}

// ---- the executable --------------------------------------------------------------------------

function freePort() {
  return new Promise((done, fail) => {
    const server = netServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

async function startApp() {
  const root = mkdtempSync(join(WORK, 'app-'));
  const env = { ...process.env };
  for (const [key, sub] of [
    ['HOME', 'home'],
    ['XDG_CONFIG_HOME', 'config'],
    ['XDG_DATA_HOME', 'data'],
    ['XDG_STATE_HOME', 'state'],
    ['XDG_CACHE_HOME', 'cache'],
    ['XDG_RUNTIME_DIR', 'runtime'],
  ]) {
    env[key] = join(root, sub);
    mkdirSync(env[key], { recursive: true });
  }
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const token = randomBytes(32).toString('hex');
  Object.assign(env, {
    MORROWDESK_HOST: 'browser',
    MORROWDESK_BRIDGE_PORT: String(await freePort()),
    MORROWDESK_BRIDGE_TOKEN: token,
  });
  const child = spawn(EXE, [], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  const match = await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`no address within 30 s:\n${output}`)), 30_000);
    const onData = (chunk) => {
      output += chunk.toString();
      if (output.length > 1 << 20) output = output.slice(-(1 << 19));
      const found = /Morrowdesk is running at (http:\/\/127\.0\.0\.1:\d+)\/auth\?t=(\w+)/.exec(output);
      if (found) {
        clearTimeout(timer);
        done(found);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => fail(new Error(`exited with ${code}:\n${output}`)));
  });
  const origin = match[1];
  const call = async (command, args = {}) => {
    const res = await fetch(`${origin}/ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`${command}: ${res.status} ${text.slice(0, 300)}`);
    return JSON.parse(text);
  };
  const stop = async () => {
    if (child.exitCode !== null) return;
    const exited = new Promise((done) => child.once('exit', done));
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      return;
    }
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // gone
      }
    }, 10_000);
    await exited;
    clearTimeout(timer);
  };
  return { origin, authUrl: match[0].slice(match[0].indexOf('http')), call, stop };
}

// ---- the page's own probes -------------------------------------------------------------------

// Runs in every document: long tasks, the first frame that shows a selector, rows added, and
// the strokes on the price chart's canvas.
function probes() {
  const bench = (window.__bench = { longTasks: [], visibleAt: null, rowsAdded: 0, strokes: [] });
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) bench.longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask', buffered: true });
  } catch {
    // no long task timing in this browser
  }
  bench.watch = (selector) => {
    bench.visibleAt = null;
    const poll = () => {
      if (document.querySelector(selector) && !document.querySelector('[data-testid="portfolio-loading"]')) {
        bench.visibleAt = performance.now();
        return;
      }
      requestAnimationFrame(poll);
    };
    requestAnimationFrame(poll);
  };
  const selector = sessionStorage.getItem('bench-watch');
  if (selector) bench.watch(selector);
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType === 1 && node.matches?.('[data-testid="portfolio-item"]')) bench.rowsAdded += 1;
      }
    }
  }).observe(document, { childList: true, subtree: true });
  const stroke = CanvasRenderingContext2D.prototype.stroke;
  CanvasRenderingContext2D.prototype.stroke = function (...args) {
    if (this.canvas?.dataset?.testid === 'price-chart-canvas') bench.strokes.push(performance.now());
    return stroke.apply(this, args);
  };
}

async function newPage(browser, width = 1280, height = 800) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript(probes);
  const page = await context.newPage();
  // A page busy with a long task holds navigations and clicks well past the defaults.
  page.setDefaultTimeout(300_000);
  page.setDefaultNavigationTimeout(300_000);
  page.on('pageerror', (error) => console.error('page error:', error.message));
  return page;
}

async function openApp(browser, app) {
  const page = await newPage(browser);
  await page.goto(app.authUrl);
  const notes = page.locator('app-info-dialog', { hasText: 'Release Notes' });
  await notes.waitFor({ timeout: 120_000 });
  await notes.getByRole('button', { name: 'Close', exact: true }).click();
  await notes.waitFor({ state: 'detached' });
  await page.getByTestId('portfolio-loading').waitFor({ state: 'detached', timeout: 300_000 });
  await page.locator('[data-testid="portfolio-item"]').first().waitFor({ timeout: 300_000 });
  return page;
}

async function chooseMenu(page, menu, entry) {
  await page.getByTestId('html-menu-bar').getByRole('button', { name: menu, exact: true }).click();
  await page.locator('.mat-mdc-menu-panel').getByRole('menuitem', { name: entry }).first().waitFor();
}

// Waits until no long task has ended for `quietMs`.
const settle = (page, quietMs) =>
  page.evaluate(
    (quiet) =>
      new Promise((done) => {
        const started = performance.now();
        const check = () => {
          const tasks = window.__bench.longTasks;
          const lastEnd = tasks.length ? Math.max(...tasks.map((t) => t.start + t.duration)) : started;
          if (performance.now() - Math.max(lastEnd, started) >= quiet) return done();
          setTimeout(check, 100);
        };
        check();
      }),
    quietMs,
  );

// ---- 1. holdings -----------------------------------------------------------------------------

function staticHoldingsPage(items) {
  const cell = (text) => `<td>${text}</td>`;
  const number = (n) => (n * 1.2345).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const rows = items
    .map(
      (item, n) =>
        `<tr class="r">${cell(item.name)}${cell(item.symbol)}${[1, 2, 3, 4, 5, 6, 7, 8, 9]
          .map((k) => cell(number(n * k + 1)))
          .join('')}</tr>`,
    )
    .join('');
  return `<!doctype html><html><head><meta charset="utf-8"><style>
    body{font:13px sans-serif;margin:0} table{border-collapse:collapse;width:100%}
    td{border-bottom:1px solid #ddd;padding:2px 6px;white-space:nowrap;height:20px}</style></head>
    <body><table><tbody>${rows}</tbody></table></body></html>`;
}

// The reference for the product's start-up: a plain page on the same origin that makes the
// bridge calls of the start-up chain in the required order (platform, settings, platform and
// version, background colour, two frames, the start-up plan, the four store reads, the due
// recurring bookings, the latest prices without waiting, then the path for the title and the
// load summary) and draws the rows that fit in the window.
function chainHoldingsPage() {
  const script = () => {
    const call = async (command, args = {}) => {
      const res = await fetch(`/ipc/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        credentials: 'same-origin',
      });
      const text = await res.text();
      if (res.status !== 200) throw new Error(`${command}: ${res.status} ${text.slice(0, 200)}`);
      return text.trim() === '' ? null : JSON.parse(text);
    };
    const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    (async () => {
      const started = performance.now();
      await call('get_runtime_platform');
      await call('get_settings');
      await Promise.all([call('get_runtime_platform'), call('get_app_version')]);
      void call('platform:window|set_background_color', { color: '#f1f1f1' });
      await frames();
      await call('prepare_startup_portfolio');
      const [items, , , grouped] = await Promise.all([
        call('list_items'),
        call('list_servers'),
        call('list_import_servers'),
        call('list_all_transactions_grouped'),
      ]);
      await call('generate_recurring_on_startup');
      void call('get_latest_prices');
      const path = await call('get_portfolio_path');
      const name = String(path ?? '')
        .split(/[\\/]/)
        .pop();
      document.title = `Morrowdesk \u2014 ${name}`;
      await Promise.all([
        call('platform:window|set_title', { title: document.title }),
        call('log_info', {
          message: `loaded portfolio DB ${name}, #items=${items.length}, in ${Math.round(performance.now() - started)} ms`,
        }),
      ]);
      const shown = Math.ceil(window.innerHeight / 24);
      const number = (n) => n.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
      const body = document.createElement('tbody');
      for (const item of items.filter((i) => !i.isSystem).slice(0, shown)) {
        let quantity = 0;
        let invested = 0;
        for (const t of grouped[item.id] ?? []) {
          const sign = t.type === 'sell' ? -1 : t.type === 'buy' ? 1 : 0;
          quantity += sign * (t.quantity ?? 0);
          invested += sign * (t.quantity ?? 0) * (t.price ?? 0);
        }
        const row = document.createElement('tr');
        row.className = 'r';
        for (const text of [item.name, item.symbol, number(quantity), number(invested), '', '', '', '', '', '', '']) {
          const cell = document.createElement('td');
          cell.textContent = text;
          row.append(cell);
        }
        body.append(row);
      }
      const table = document.createElement('table');
      table.append(body);
      document.body.append(table);
    })();
  };
  return `<!doctype html><html><head><meta charset="utf-8"><style>
    body{font:13px sans-serif;margin:0} table{border-collapse:collapse;width:100%}
    td{border-bottom:1px solid #ddd;padding:2px 6px;white-space:nowrap;height:20px}</style></head>
    <body><script>(${script})()</script></body></html>`;
}

// Serves the reference pages on the product's origin. Only their own requests are held: a
// playwright route would hold every request of the page (each script, each bridge call) for a
// round trip through this process, the product's many more than the reference's, and would
// turn the cache off with it. The cache follows --cache.
async function serveReferencePages(page, pages) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: CACHE === 'cold' });
  cdp.on('Fetch.requestPaused', ({ requestId, request }) => {
    const body = pages[new URL(request.url).pathname] ?? 'not found';
    void cdp.send('Fetch.fulfillRequest', {
      requestId,
      responseCode: body === 'not found' ? 404 : 200,
      responseHeaders: [{ name: 'Content-Type', value: 'text/html; charset=utf-8' }],
      body: Buffer.from(body).toString('base64'),
    });
  });
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*/__bench/*', requestStage: 'Request' }] });
}

async function holdingsCase(browser, items) {
  const file = portfolio(`holdings-${items}`, [
    '--items',
    String(items),
    '--days',
    '30',
    '--bookings',
    String(2 * items),
  ]);
  const app = await startApp();
  try {
    await app.call('open_recent_portfolio', { filePath: file });
    const page = await openApp(browser, app);
    const listed = await app.call('list_items');
    await serveReferencePages(page, {
      '/__bench/static.html': staticHoldingsPage(listed),
      '/__bench/chain.html': chainHoldingsPage(),
    });
    const open = [];
    const statics = [];
    const chains = [];
    let last = null;
    for (let run = 0; run < RUNS; run += 1) {
      await page.evaluate(() => sessionStorage.setItem('bench-watch', '[data-testid="portfolio-item"]'));
      await page.reload();
      await page.waitForFunction(() => window.__bench.visibleAt !== null, null, { timeout: 300_000, polling: 100 });
      await settle(page, 1500);
      last = await page.evaluate(() => {
        const bench = window.__bench;
        const ipc = performance
          .getEntriesByType('resource')
          .filter((e) => e.name.includes('/ipc/') && e.responseEnd <= bench.visibleAt);
        const dataAt = ipc.length ? Math.max(...ipc.map((e) => e.responseEnd)) : 0;
        const after = bench.longTasks.filter((t) => t.start + t.duration > dataAt);
        const table = document.querySelector('[data-testid="portfolio-items"]');
        const shown = document.querySelectorAll('[data-testid="portfolio-item"]').length;
        return {
          visibleAt: bench.visibleAt,
          dataAt,
          slowest: ipc
            .map((e) => ({ name: e.name.replace(/.*\/ipc\//, ''), ms: e.responseEnd - e.startTime }))
            .sort((a, b) => b.ms - a.ms)
            .slice(0, 3)
            .map((e) => `${e.name} ${e.ms.toFixed(0)}`)
            .join(', '),
          longestAfterData: after.length
            ? Math.max(...after.map((t) => t.start + t.duration - Math.max(t.start, dataAt)))
            : 0,
          tableNodes: table ? table.querySelectorAll('*').length + 1 : 0,
          rowRenders: shown ? bench.rowsAdded / shown : 0,
          heapMB: (performance.memory?.usedJSHeapSize ?? 0) / 1e6,
        };
      });
      open.push(last);
      await page.evaluate(() => sessionStorage.setItem('bench-watch', 'tr.r'));
      await page.goto(`${app.origin}/__bench/static.html`);
      await page.waitForFunction(() => window.__bench.visibleAt !== null, null, { timeout: 60_000, polling: 100 });
      const staticFigures = await page.evaluate(() => ({
        visibleAt: window.__bench.visibleAt,
        nodes: document.querySelector('table').querySelectorAll('*').length + 1,
      }));
      statics.push(staticFigures);
      await page.evaluate(() => sessionStorage.setItem('bench-watch', 'tr.r'));
      await page.goto(`${app.origin}/__bench/chain.html`);
      await page.waitForFunction(() => window.__bench.visibleAt !== null, null, { timeout: 120_000, polling: 100 });
      const chainAt = await page.evaluate(() => window.__bench.visibleAt);
      chains.push(chainAt);
      console.log(
        `   run ${run + 1}: rows ${ms(last.visibleAt)}, start-up chain page ${ms(chainAt)} (${ratio(last.visibleAt, chainAt)})`,
      );
      await page.evaluate(() => sessionStorage.removeItem('bench-watch'));
      await page.goto(app.authUrl);
      await page.getByTestId('portfolio-loading').waitFor({ state: 'detached', timeout: 300_000 });
    }
    const appOpen = median(open.map((o) => o.visibleAt));
    const staticOpen = median(statics.map((s) => s.visibleAt));
    const chainOpen = median(chains);
    report(`1. holdings ${items} items`, {
      'rows visible': ms(appOpen),
      'start-up chain page': ms(chainOpen),
      'ratio to chain': ratio(appOpen, chainOpen),
      'ratio to chain, median of runs': `${median(open.map((o, i) => o.visibleAt / chains[i])).toFixed(2)} x`,
      'static page': ms(staticOpen),
      ratio: ratio(appOpen, staticOpen),
      'last bridge answer before': ms(median(open.map((o) => o.dataAt))),
      'slowest answers (ms)': last.slowest,
      'table DOM nodes': last.tableNodes,
      'static table nodes': statics[0].nodes,
      'row elements created per row on open': last.rowRenders,
      'longest task after data': ms(median(open.map((o) => o.longestAfterData))),
      'JS heap': `${last.heapMB.toFixed(0)} MB`,
    });
    await page.context().close();
  } finally {
    await app.stop();
  }
}

// ---- 2. update quotes ------------------------------------------------------------------------

function quoteSite(latencyMs) {
  const server = createServer((req, res) => {
    let sum = 0;
    for (const ch of req.url) sum = (sum * 31 + ch.charCodeAt(0)) % 100000;
    setTimeout(() => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ p: 100 + (sum % 1000) / 100 }));
    }, latencyMs);
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

async function quotesCase(browser, items) {
  const site = await quoteSite(20);
  const url = `http://127.0.0.1:${site.address().port}`;
  const file = portfolio('quotes', [
    '--items',
    String(items),
    '--days',
    '30',
    '--bookings',
    String(2 * items),
    '--server',
    'Bench',
  ]);
  const app = await startApp();
  try {
    await app.call('open_recent_portfolio', { filePath: file });
    await app.call('save_server', {
      server: {
        name: 'Bench',
        url: `${url}/q/{symbol}`,
        selectorMode: 'jsonPath',
        jsonPath: { price: '$.p' },
        numberFormat: 'en-US',
        jsRendered: false,
      },
    });
    const page = await openApp(browser, app);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const taskSeconds = async () =>
      (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const runs = [];
    for (let run = 0; run < RUNS; run += 1) {
      await settle(page, 1000);
      const button = page.getByTestId('update-quotes');
      const busy0 = await taskSeconds();
      const t0 = await page.evaluate(() => performance.now());
      await button.click();
      await page.locator('[data-testid="update-quotes"].running').waitFor({ timeout: 30_000 });
      await page.locator('[data-testid="update-quotes"]:not(.running)').waitFor({ timeout: 600_000 });
      const t1 = await page.evaluate(() => performance.now());
      const busy = (await taskSeconds()) - busy0;
      const longest = await page.evaluate(
        ({ t0, t1 }) =>
          Math.max(
            0,
            ...window.__bench.longTasks.filter((t) => t.start + t.duration > t0 && t.start < t1).map((t) => t.duration),
          ),
        { t0, t1 },
      );
      runs.push({ wall: t1 - t0, busy: (busy * 1000) / (t1 - t0), longest });
    }
    report(`2. update quotes ${items} items`, {
      run: ms(median(runs.map((r) => r.wall))),
      'longest task': ms(median(runs.map((r) => r.longest))),
      'main thread busy': `${(median(runs.map((r) => r.busy)) * 100).toFixed(0)} %`,
    });
    await page.context().close();
  } finally {
    await app.stop();
    site.close();
  }
}

// ---- 3. history ------------------------------------------------------------------------------

// A plain virtual list of the same bookings: one pass per item (sorted by date, FIFO cost of
// sells), all rows sorted by date, only the rows in view in the DOM, cached formatters.
function plainList(data) {
  const t0 = performance.now();
  const { items, grouped } = data;
  const byId = new Map(items.map((i) => [i.id, i]));
  const rows = [];
  for (const [itemId, list] of Object.entries(grouped)) {
    const item = byId.get(itemId);
    if (!item) continue;
    const cash = itemId === '1';
    const own = cash ? [...list] : list.filter((t) => t.type !== 'credit' && t.type !== 'debit');
    own.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
    const lots = [];
    for (const tx of own) {
      if (cash && (tx.type === 'credit' || tx.type === 'debit') && tx.mirror_tx_id) continue;
      const amount = tx.amount ?? (tx.quantity ?? 0) * (tx.price ?? 1);
      let result = null;
      if (!cash && tx.type === 'buy') lots.push({ q: tx.quantity, c: tx.quantity * tx.price + (tx.taxes ?? 0) });
      if (!cash && tx.type === 'sell') {
        let units = 0;
        let cost = 0;
        for (const lot of lots) {
          units += lot.q;
          cost += lot.c;
        }
        let rest = tx.quantity;
        while (rest > 0 && lots.length) {
          if (lots[0].q <= rest) rest -= lots.shift().q;
          else {
            lots[0].c -= (lots[0].c * rest) / lots[0].q;
            lots[0].q -= rest;
            rest = 0;
          }
        }
        if (units > 0) result = ((amount / tx.quantity - cost / units) / (cost / units)) * 100;
      }
      rows.push({ item, tx, amount, result });
    }
  }
  rows.sort((a, b) => (a.tx.date < b.tx.date ? -1 : a.tx.date > b.tx.date ? 1 : 0));
  const two = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const four = new Intl.NumberFormat('en-US', { minimumFractionDigits: 4, maximumFractionDigits: 4 });
  const date = new Intl.DateTimeFormat('en-US', { dateStyle: 'short', timeStyle: 'short' });
  const host = document.createElement('div');
  host.style.cssText =
    'position:fixed;inset:60px 40px;overflow:auto;background:#fff;z-index:99999;font:13px sans-serif';
  host.dataset.testid = 'plain-list';
  const spacer = document.createElement('div');
  spacer.style.cssText = `height:${rows.length * 24}px;position:relative`;
  host.append(spacer);
  document.body.append(host);
  const pool = [];
  const paint = () => {
    const first = Math.max(0, Math.floor(host.scrollTop / 24) - 10);
    const count = Math.ceil(host.clientHeight / 24) + 20;
    while (pool.length < count) {
      const row = document.createElement('div');
      row.style.cssText = 'position:absolute;left:0;right:0;height:24px;display:flex;white-space:nowrap';
      for (let c = 0; c < 12; c += 1) {
        const cell = document.createElement('div');
        cell.style.cssText = 'flex:1;overflow:hidden;padding:0 4px';
        row.append(cell);
      }
      spacer.append(row);
      pool.push(row);
    }
    for (let k = 0; k < count; k += 1) {
      const index = first + k;
      const row = pool[k];
      const entry = rows[index];
      row.style.display = entry ? 'flex' : 'none';
      if (!entry) continue;
      row.style.top = `${index * 24}px`;
      const tx = entry.tx;
      const texts = [
        tx.type,
        date.format(new Date(tx.date)),
        entry.item.name,
        entry.item.symbol,
        tx.notes ?? '',
        tx.quantity == null ? '\u2014' : String(tx.quantity),
        tx.price == null ? '\u2014' : four.format(tx.price),
        two.format(tx.taxes ?? 0),
        entry.result == null ? '\u2014' : `${two.format(entry.result)}%`,
        '\u2014',
        two.format(entry.amount),
        '',
      ];
      for (let c = 0; c < 12; c += 1) row.children[c].textContent = texts[c];
    }
  };
  host.addEventListener('scroll', paint, { passive: true });
  paint();
  return new Promise((done) => requestAnimationFrame(() => done(performance.now() - t0)));
}

// Scrolls `selector` by `step` px each frame for `frames` frames; the frame times.
function scrollFrames({ selector, step, frames }) {
  const el = document.querySelector(selector);
  el.scrollTop = 0;
  return new Promise((done) => {
    const times = [];
    let last = null;
    const tick = (now) => {
      if (last !== null) times.push(now - last);
      last = now;
      if (times.length >= frames) {
        times.sort((a, b) => a - b);
        const mean = times.reduce((s, t) => s + t, 0) / times.length;
        return done({ mean, p90: times[Math.floor(times.length * 0.9)] });
      }
      el.scrollTop += step;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// Jumps `selector` by `screens` of its own height each frame for `frames` frames (back to the
// top at the end), so every frame shows rows that were not in view; the frame times.
function jumpFrames({ selector, screens, frames }) {
  const el = document.querySelector(selector);
  el.scrollTop = 0;
  const jump = Math.round(el.clientHeight * screens);
  return new Promise((done) => {
    const times = [];
    let last = null;
    const tick = (now) => {
      if (last !== null) times.push(now - last);
      last = now;
      if (times.length >= frames) {
        times.sort((a, b) => a - b);
        const mean = times.reduce((s, t) => s + t, 0) / times.length;
        return done({ mean, p90: times[Math.floor(times.length * 0.9)] });
      }
      const next = el.scrollTop + jump;
      el.scrollTop = next > el.scrollHeight - el.clientHeight ? 0 : next;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

async function historyCase(browser, bookings) {
  const file = portfolio('history', [
    '--items',
    '1000',
    '--days',
    '260',
    '--bookings',
    String(2 * bookings),
    '--sell-every',
    '4',
  ]);
  const app = await startApp();
  try {
    await app.call('open_recent_portfolio', { filePath: file });
    const page = await openApp(browser, app);
    const dialog = page.locator('app-global-transactions-history-dialog');
    const opens = [];
    const scrolls = [];
    const plainOpens = [];
    const plainScrolls = [];
    const jumps = [];
    const plainJumps = [];
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const taskSeconds = async () =>
      (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    // The frames of a jump series, and the main thread's busy time over it (frames are counted
    // in whole vsyncs; the busy time shows the work behind them).
    const jumpSeries = async (selector) => {
      const busy0 = await taskSeconds();
      const frames = await page.evaluate(jumpFrames, { selector, screens: 1.5, frames: 120 });
      return { ...frames, busy: (await taskSeconds()) - busy0 };
    };
    let shown = '';
    for (let run = 0; run < RUNS; run += 1) {
      await settle(page, 1000);
      await chooseMenu(page, 'View', 'Global Transaction History');
      opens.push(
        await page.evaluate(
          () =>
            new Promise((done) => {
              const entry = [...document.querySelectorAll('.mat-mdc-menu-panel [role="menuitem"]')].find((e) =>
                e.textContent.includes('Global Transaction History'),
              );
              const t0 = performance.now();
              entry.click();
              const poll = () =>
                document.querySelector('[data-testid="history-row"]')
                  ? done(performance.now() - t0)
                  : requestAnimationFrame(poll);
              requestAnimationFrame(poll);
            }),
        ),
      );
      shown = await dialog.getByTestId('history-summary').textContent();
      await settle(page, 500);
      scrolls.push(
        await page.evaluate(scrollFrames, { selector: '[data-testid="history-rows"]', step: 240, frames: 120 }),
      );
      await settle(page, 500);
      jumps.push(await jumpSeries('[data-testid="history-rows"]'));
      await dialog.getByRole('button', { name: 'Close' }).first().click();
      await dialog.waitFor({ state: 'detached' });
      // The reference right after, in the same page with the same bookings (fetched before the
      // clock starts, as the store holds them before the history opens), so each pair shares
      // the machine's load of the moment.
      await settle(page, 500);
      plainOpens.push(
        await page.evaluate(async (build) => {
          const get = async (command) => (await fetch(`/ipc/${command}`, { method: 'POST', body: '{}' })).json();
          const data = { items: await get('list_items'), grouped: await get('list_all_transactions_grouped') };
          // eslint-disable-next-line no-new-func
          return new Function(`return (${build})`)()(data);
        }, plainList.toString()),
      );
      plainScrolls.push(
        await page.evaluate(scrollFrames, { selector: '[data-testid="plain-list"]', step: 240, frames: 120 }),
      );
      await settle(page, 500);
      plainJumps.push(await jumpSeries('[data-testid="plain-list"]'));
      await page.evaluate(() => document.querySelector('[data-testid="plain-list"]')?.remove());
    }
    const open = median(opens);
    const plainOpen = median(plainOpens);
    const frame = median(scrolls.map((s) => s.mean));
    const plainFrame = median(plainScrolls.map((s) => s.mean));
    report(`3. history ${bookings} bookings (${shown?.trim()})`, {
      open: ms(open),
      'plain virtual list': ms(plainOpen),
      'open ratio': ratio(open, plainOpen),
      'open ratio per run': opens.map((o, i) => (o / plainOpens[i]).toFixed(2)).join(' '),
      'scroll frame': ms(frame),
      'plain frame': ms(plainFrame),
      'frame ratio': ratio(frame, plainFrame),
      'frame ratio per run': scrolls.map((o, i) => (o.mean / plainScrolls[i].mean).toFixed(2)).join(' '),
      'p90 frame': `${ms(median(scrolls.map((s) => s.p90)))} vs ${ms(median(plainScrolls.map((s) => s.p90)))}`,
      'jump frame': ms(median(jumps.map((s) => s.mean))),
      'plain jump frame': ms(median(plainJumps.map((s) => s.mean))),
      'jump frame ratio': ratio(median(jumps.map((s) => s.mean)), median(plainJumps.map((s) => s.mean))),
      'jump frame ratio per run': jumps.map((o, i) => (o.mean / plainJumps[i].mean).toFixed(2)).join(' '),
      'jump busy ratio per run': jumps.map((o, i) => (o.busy / plainJumps[i].busy).toFixed(2)).join(' '),
      'p90 jump frame': `${ms(median(jumps.map((s) => s.p90)))} vs ${ms(median(plainJumps.map((s) => s.p90)))}`,
    });
    await page.context().close();
  } finally {
    await app.stop();
  }
}

// ---- 4. arrow keys and the chart -------------------------------------------------------------

async function arrowsCase(browser) {
  const file = portfolio('arrows', ['--items', '1000', '--days', '1300', '--bookings', '2000']);
  const app = await startApp();
  try {
    await app.call('open_recent_portfolio', { filePath: file });
    const page = await openApp(browser, app);
    const rows = page.locator('[data-testid="portfolio-item"]');
    const firstBench = rows.filter({ hasText: 'Bench Item' }).first();
    await firstBench.click();
    await settle(page, 1500);
    const selections = [];
    const charts = [];
    const fromRequests = [];
    let itemId = null;
    for (let run = 0; run < RUNS + 1; run += 1) {
      await settle(page, 1000);
      const before = await page.evaluate(() => {
        const bench = window.__bench;
        bench.strokes.length = 0;
        bench.keyAt = null;
        bench.selectedAt = null;
        const selectedId = () =>
          document.querySelector('[data-testid="portfolio-item"][aria-selected="true"]')?.dataset.itemId;
        const start = selectedId();
        window.addEventListener(
          'keydown',
          () => {
            bench.keyAt = performance.now();
            const poll = () => {
              if (selectedId() !== start) bench.selectedAt = performance.now();
              else requestAnimationFrame(poll);
            };
            requestAnimationFrame(poll);
          },
          { capture: true, once: true },
        );
        return start;
      });
      await page.keyboard.press('ArrowDown');
      await page.waitForFunction(() => window.__bench.selectedAt !== null, null, { timeout: 30_000, polling: 50 });
      // The chart is drawn once its canvas has been quiet for a while after the new quotes came.
      const figures = await page.evaluate(
        () =>
          new Promise((done) => {
            const bench = window.__bench;
            const check = () => {
              const quotes = performance
                .getEntriesByType('resource')
                .filter((e) => e.name.includes('/ipc/get_quote_history') && e.startTime >= bench.keyAt);
              const data = quotes.length ? Math.max(...quotes.map((e) => e.responseEnd)) : null;
              const asked = quotes.length ? Math.min(...quotes.map((e) => e.startTime)) : null;
              const strokes = bench.strokes.filter((t) => data !== null && t >= data);
              const lastStroke = strokes.length ? strokes[strokes.length - 1] : null;
              if (lastStroke !== null && performance.now() - lastStroke > 800) {
                requestAnimationFrame(() =>
                  done({
                    selection: bench.selectedAt - bench.keyAt,
                    chart: lastStroke - bench.keyAt,
                    fromRequest: lastStroke - asked,
                  }),
                );
              } else setTimeout(check, 100);
            };
            check();
          }),
      );
      itemId = await page.evaluate(
        () => document.querySelector('[data-testid="portfolio-item"][aria-selected="true"]')?.dataset.itemId,
      );
      void before;
      if (run > 0) {
        selections.push(figures.selection);
        charts.push(figures.chart);
        fromRequests.push(figures.fromRequest);
      }
    }
    await page.addScriptTag({ path: CHART_JS });
    const bare = [];
    for (let run = 0; run < RUNS; run += 1) {
      await settle(page, 500);
      bare.push(
        await page.evaluate(async (id) => {
          const box = document.querySelector('[data-testid="price-chart-canvas"]').getBoundingClientRect();
          document.querySelector('[data-testid="bare-chart"]')?.remove();
          const host = document.createElement('div');
          host.dataset.testid = 'bare-chart';
          host.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;background:#fff;z-index:99999`;
          const canvas = document.createElement('canvas');
          host.append(canvas);
          document.body.append(host);
          const t0 = performance.now();
          const res = await fetch('/ipc/get_quote_history', {
            method: 'POST',
            body: JSON.stringify({ itemId: id, from: '1970-01-01T00:00:00Z', to: '2100-01-01T00:00:00Z' }),
          });
          const quotes = await res.json();
          const points = quotes.map((q) => ({ x: Date.parse(q.timestamp), y: q.price }));
          new window.Chart(canvas, {
            type: 'line',
            data: { datasets: [{ data: points, pointRadius: 0, borderWidth: 1 }] },
            options: {
              animation: false,
              responsive: true,
              maintainAspectRatio: false,
              scales: { x: { type: 'linear' } },
            },
          });
          return new Promise((done) =>
            requestAnimationFrame(() => done({ ms: performance.now() - t0, points: points.length })),
          );
        }, itemId),
      );
    }
    const chart = median(charts);
    const fromRequest = median(fromRequests);
    const bareChart = median(bare.map((b) => b.ms));
    // The chart waits a fixed selection delay before it asks for the quotes; the bare chart
    // (fetch, draw, one frame) compares with what follows that request.
    report('4. arrow key', {
      'selection shown': ms(median(selections)),
      'one frame': ms(16.7),
      'chart drawn after the key': ms(chart),
      'after its quote request': ms(fromRequest),
      [`bare Chart.js (${bare[0].points} points)`]: ms(bareChart),
      'chart ratio (from the request)': ratio(fromRequest, bareChart),
      'from the key': ratio(chart, bareChart),
    });
    await page.context().close();
  } finally {
    await app.stop();
  }
}

// ---- 5. bulk bookings through the bridge -----------------------------------------------------

async function bulkCase() {
  const file = portfolio('bulk', ['--items', '200', '--days', '30', '--bookings', '0']);
  const app = await startApp();
  try {
    await app.call('open_recent_portfolio', { filePath: file });
    const items = (await app.call('list_items')).filter((i) => /^S\d{4}$/.test(i.symbol));
    const times = [];
    const start = Date.UTC(2015, 0, 1);
    for (let batch = 0; batch < 12; batch += 1) {
      const txs = Array.from({ length: 750 }, (_, k) => {
        const n = batch * 750 + k;
        return {
          id: '',
          item_id: items[n % items.length].id,
          type: 'buy',
          date: new Date(start + n * 3_600_000).toISOString(),
          quantity: 1 + (n % 9),
          price: 10 + (n % 50),
          amount: null,
          taxes: 1,
          notes: null,
          mirror_tx_id: null,
          recurring_id: null,
        };
      });
      const t0 = performance.now();
      await app.call('save_bulk_transactions', { txs });
      times.push(performance.now() - t0);
    }
    const grouped = await app.call('list_all_transactions_grouped');
    const mirrors = (grouped['1'] ?? []).filter((t) => t.mirror_tx_id).length;
    const last = (times[10] + times[11]) / 2;
    report('5. save_bulk_transactions 12 x 750', {
      first: ms(times[0]),
      'last two': ms(last),
      ratio: ratio(last, times[0]),
      mirrors,
      batches: times.map((t) => t.toFixed(0)).join(' '),
    });
  } finally {
    await app.stop();
  }
}

// ---- 6. one booking in a real-size portfolio -------------------------------------------------

// 1,000 items, 100,000 bookings (half of them Clearing Account mirrors): a buy through the item
// editor's transaction dialog, from the submit click until the frame that shows the "Clearing
// Transaction Synced" notice, beside the page's own `save_transaction` bridge call in the same run
// (the part of the wait the page cannot shorten). The longest task is taken from the submit until
// the page has been quiet for a second after the notice.
async function bookingCase(browser) {
  const file = portfolio('booking', ['--items', '1000', '--days', '1300', '--bookings', '100000']);
  const app = await startApp();
  try {
    await app.call('open_recent_portfolio', { filePath: file });
    const page = await openApp(browser, app);
    const notices = [];
    const calls = [];
    const longest = [];
    const editorOpens = [];
    for (let run = 0; run < RUNS; run += 1) {
      await settle(page, 1000);
      const rows = page.locator('[data-testid="portfolio-item"]');
      const opened = Date.now();
      await rows.nth(2).dblclick();
      const editor = page.locator('app-investment-item-form');
      await editor.getByRole('tab', { name: 'Investment' }).click();
      await editor.getByTestId('tx-table').waitFor();
      editorOpens.push(Date.now() - opened);
      await settle(page, 1000);
      await editor.getByTestId('tx-add').click();
      const dialog = page.locator('app-transaction-form-dialog');
      await dialog.getByRole('radio', { name: 'Buy' }).click();
      await dialog.getByTestId('tx-price').fill('50');
      await dialog.getByTestId('tx-quantity').fill('10');
      await settle(page, 500);
      const figures = await page.evaluate(
        () =>
          new Promise((done) => {
            const bench = window.__bench;
            performance.clearResourceTimings();
            const t0 = performance.now();
            const firstTask = bench.longTasks.length;
            document.querySelector('app-transaction-form-dialog [data-testid="tx-submit"]').click();
            const poll = () => {
              if (!document.querySelector('app-confirm-dialog')) {
                requestAnimationFrame(poll);
                return;
              }
              const notice = performance.now() - t0;
              const save = performance
                .getEntriesByType('resource')
                .find((entry) => entry.name.includes('/ipc/save_transaction'));
              // Quiet for a second after the notice: every task the booking caused has run.
              const wait = () => {
                const tasks = bench.longTasks.slice(firstTask);
                const lastEnd = tasks.length ? Math.max(...tasks.map((t) => t.start + t.duration)) : t0;
                if (performance.now() - Math.max(lastEnd, t0 + notice) < 1000) {
                  setTimeout(wait, 100);
                  return;
                }
                done({
                  notice,
                  save: save ? save.responseEnd - save.startTime : NaN,
                  longest: tasks.reduce((max, t) => Math.max(max, t.duration), 0),
                });
              };
              wait();
            };
            requestAnimationFrame(poll);
          }),
      );
      notices.push(figures.notice);
      calls.push(figures.save);
      longest.push(figures.longest);
      const confirm = page.locator('app-confirm-dialog');
      await confirm.getByRole('button', { name: 'OK' }).click();
      await dialog.waitFor({ state: 'detached' });
      await editor.locator('mat-dialog-actions').getByRole('button', { name: 'Cancel' }).click();
      await editor.waitFor({ state: 'detached' });
    }
    const notice = median(notices);
    const save = median(calls);
    report('6. one booking, 1000 items, 100000 bookings', {
      'submit to notice': ms(notice),
      'save_transaction call': ms(save),
      ratio: ratio(notice, save),
      'per run': notices.map((n) => n.toFixed(0)).join(' '),
      'longest task': ms(median(longest)),
      'longest task per run': longest.map((t) => t.toFixed(0)).join(' '),
      'editor open (Investment tab)': ms(median(editorOpens)),
    });
    await page.context().close();
  } finally {
    await app.stop();
  }
}

// ---- main ------------------------------------------------------------------------------------

const browser = await chromium.launch({
  executablePath: process.env.MORROWDESK_E2E_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
console.log(`page bench: ${EXE}, ${RUNS} runs each, ${CACHE} cache, load ${load()}`);
try {
  for (const name of CASES) {
    if (name === 'holdings') {
      for (const size of option('holdings', '1000,5000').split(',')) await holdingsCase(browser, Number(size));
    } else if (name === 'quotes') await quotesCase(browser, 500);
    else if (name === 'history') await historyCase(browser, 100_000);
    else if (name === 'arrows') await arrowsCase(browser);
    else if (name === 'bulk') await bulkCase();
    else if (name === 'booking') await bookingCase(browser);
    else throw new Error(`unknown case ${name}`);
  }
} finally {
  await browser.close();
  if (JSON_OUT) writeFileSync(JSON_OUT, JSON.stringify(results, null, 2));
  if (!process.env.KEEP_BENCH_FILES) rmSync(WORK, { recursive: true, force: true });
}
