#!/usr/bin/env node
// Browser test of the real executable: starts `morrowdesk` in browser-host mode on a fixed
// port and token with private XDG folders, opens the page through /auth in Debian's chromium
// and checks that a command result and a pushed event reach the page, and that the shared
// stores show the real portfolio and follow its changes.
//
//   node tests/e2e/run-e2e.mjs build/morrowdesk
//
// Exit code 0 when every step passed; otherwise the failing step, the reason and the tail of
// the application's output are printed and the exit code is 1.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { accessSync, constants as fsConstants } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.MORROWDESK_E2E_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
const EXPECTED_VERSION = '5.1.2';
// Guards against a hang; none of them is an assertion about speed.
const STARTUP_LIMIT_MS = 30_000;
const STEP_LIMIT_MS = 15_000;
const WHOLE_RUN_LIMIT_MS = 100_000; // below the ctest TIMEOUT, so cleanup still runs
const KILL_GRACE_MS = 5_000;

const RUNNING_LINE = /^Morrowdesk is running at (http:\/\/127\.0\.0\.1:(\d+))\/auth\?t=([0-9A-Za-z]+)\s*$/;

class StepFailure extends Error {}

function fail(message) {
  throw new StepFailure(message);
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

/** Keeps the last lines of the application's output for the failure report. */
class OutputTail {
  lines = [];
  push(stream, line) {
    this.lines.push(`[${stream}] ${line}`);
    if (this.lines.length > 80) this.lines.shift();
  }
  toString() {
    return this.lines.join('\n');
  }
}

function startApp(executable, env, tail) {
  const child = spawn(executable, [], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true, // own process group, so anything it starts is stopped with it
  });
  let exited = null;
  const exit = new Promise((resolveExit) => {
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      resolveExit(exited);
    });
  });
  const spawnError = new Promise((_, reject) => child.on('error', reject));
  spawnError.catch(() => {});

  const running = new Promise((resolveRunning, rejectRunning) => {
    createInterface({ input: child.stderr }).on('line', (line) => tail.push('stderr', line));
    createInterface({ input: child.stdout }).on('line', (line) => {
      tail.push('stdout', line);
      const match = RUNNING_LINE.exec(line);
      if (match) {
        resolveRunning({ origin: match[1], port: Number(match[2]), token: match[3], authUrl: line.slice(line.indexOf('http')).trim() });
      }
    });
    exit.then(({ code, signal }) =>
      rejectRunning(new StepFailure(`morrowdesk exited before it was running (code ${code}, signal ${signal})`)),
    );
    spawnError.catch((error) => rejectRunning(new StepFailure(`cannot start ${executable}: ${error.message}`)));
  });

  async function stop() {
    if (child.pid === undefined) return;
    const signalGroup = (signal) => {
      try {
        process.kill(-child.pid, signal);
      } catch {
        // already gone
      }
    };
    if (exited) {
      signalGroup('SIGKILL'); // whatever it started and left behind
      return;
    }
    signalGroup('SIGTERM');
    let timer;
    const grace = new Promise((resolveGrace) => {
      timer = setTimeout(() => resolveGrace('timeout'), KILL_GRACE_MS);
    });
    const outcome = await Promise.race([exit.then(() => 'exited'), grace]);
    clearTimeout(timer);
    if (outcome === 'timeout') {
      console.log(`# morrowdesk did not stop within ${KILL_GRACE_MS / 1000} s of SIGTERM; sending SIGKILL`);
      signalGroup('SIGKILL');
      await exit;
    }
  }

  return { child, running, stop, exitInfo: () => exited };
}

function withLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new StepFailure(`${what} did not happen within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function textOf(page, testId) {
  return page
    .locator(`[data-testid="${testId}"]`)
    .first()
    .textContent({ timeout: 1000 })
    .then((text) => (text ?? '').trim())
    .catch(() => '<element missing>');
}

/** Waits until the element's text equals (or includes) `value`; fails with what it showed instead. */
async function waitForText(page, testId, how, value) {
  try {
    await page.waitForFunction(
      ({ selector, how, value }) => {
        const text = document.querySelector(selector)?.textContent?.trim();
        return text !== undefined && (how === 'equals' ? text === value : text.includes(value));
      },
      { selector: `[data-testid="${testId}"]`, how, value },
      { timeout: STEP_LIMIT_MS },
    );
  } catch {
    const errorText = await textOf(page, 'error');
    const dataError = await textOf(page, 'data-error');
    fail(
      `[data-testid=${testId}] should ${how === 'equals' ? 'show' : 'contain'} "${value}" but shows "${await textOf(page, testId)}"` +
        (errorText !== '<element missing>' ? `; the page shows the error "${errorText}"` : '') +
        (dataError !== '<element missing>' ? `; the data-error panel shows "${dataError}"` : ''),
    );
  }
}

/** The lines of the store-driven item list, as "id symbol name". */
async function listedItems(page) {
  return page.locator('[data-testid="portfolio-item"]').evaluateAll((lines) =>
    lines.map((li) => `${li.getAttribute('data-item-id')} ${li.textContent.replace(/\s+/g, ' ').trim()}`),
  );
}

/** Calls a command from the page, with the page's own origin and cookie. */
function callFromPage(page, command, args) {
  return page.evaluate(
    async ({ command, args }) => {
      const res = await fetch(`/ipc/${command}`, { method: 'POST', body: JSON.stringify(args ?? {}) });
      const text = await res.text();
      return { status: res.status, body: res.status === 200 ? JSON.parse(text) : text };
    },
    { command, args },
  );
}

async function expectNoDataError(page) {
  const shown = await page.locator('[data-testid="data-error"]').count();
  if (shown) fail(`the data-error panel shows "${await textOf(page, 'data-error')}"`);
}

async function main() {
  const executableArg = process.argv[2];
  if (!executableArg) {
    console.error('usage: node run-e2e.mjs <path of the morrowdesk executable>');
    return 2;
  }
  const executable = resolve(executableArg);
  try {
    accessSync(executable, fsConstants.X_OK);
  } catch {
    console.error(`not an executable file: ${executable}`);
    return 2;
  }
  try {
    accessSync(CHROMIUM, fsConstants.X_OK);
  } catch {
    console.error(`chromium not found at ${CHROMIUM} (Debian package "chromium")`);
    return 2;
  }

  const root = await mkdtemp(join(tmpdir(), 'morrowdesk-e2e-'));
  const folders = {
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_STATE_HOME: join(root, 'state'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
  };
  for (const folder of Object.values(folders)) {
    await mkdir(folder, { recursive: true });
  }
  await chmod(folders.XDG_RUNTIME_DIR, 0o700);

  // The save dialog of "new portfolio" is answered with this path (browser host, no person).
  const secondPortfolio = join(root, 'home', 'Second.mwdb');
  const dialogScript = join(root, 'dialogs.json');
  await writeFile(dialogScript, JSON.stringify([secondPortfolio]));

  const port = await freePort();
  const token = randomBytes(32).toString('hex');
  const env = {
    ...process.env,
    ...folders,
    MORROWDESK_HOST: 'browser',
    MORROWDESK_BRIDGE_PORT: String(port),
    MORROWDESK_BRIDGE_TOKEN: token,
    MORROWDESK_DIALOG_SCRIPT: dialogScript,
  };
  // Browser host: nothing may reach for a display.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;

  const tail = new OutputTail();
  const pageProblems = [];
  let app = null;
  let context = null;
  let passed = 0;
  let current = 'set-up';
  const step = async (name, body) => {
    current = name;
    await body();
    passed += 1;
    console.log(`ok ${passed} - ${name}`);
  };

  const watchdog = setTimeout(() => {
    console.error(`e2e: the whole run took longer than ${WHOLE_RUN_LIMIT_MS / 1000} s (step: ${current}); stopping`);
    Promise.resolve(app?.stop())
      .finally(() => rm(root, { recursive: true, force: true }))
      .finally(() => process.exit(1));
  }, WHOLE_RUN_LIMIT_MS);

  try {
    let target;
    await step('morrowdesk starts in browser-host mode and prints its URL', async () => {
      app = startApp(executable, env, tail);
      target = await withLimit(app.running, STARTUP_LIMIT_MS, 'the line "Morrowdesk is running at …"');
      if (target.port !== port) fail(`it runs on port ${target.port}, not on MORROWDESK_BRIDGE_PORT ${port}`);
      if (target.token !== token) fail('the printed token is not MORROWDESK_BRIDGE_TOKEN');
    });

    let page;
    await step('chromium opens the page through /auth', async () => {
      const profile = join(root, 'chromium-profile');
      // launchPersistentContext is Playwright's form of a fresh --user-data-dir.
      context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: true,
        args: CHROMIUM_ARGS,
        timeout: STARTUP_LIMIT_MS,
      });
      page = context.pages()[0] ?? (await context.newPage());
      page.on('pageerror', (error) => pageProblems.push(`page error: ${error.message}`));
      page.on('console', (message) => {
        if (message.type() === 'error') pageProblems.push(`console error: ${message.text()}`);
      });
      const response = await page.goto(target.authUrl, { waitUntil: 'load', timeout: STEP_LIMIT_MS });
      if (!response || response.status() !== 200) fail(`the page answered HTTP ${response?.status()}`);
      if (page.url() !== `${target.origin}/`) fail(`/auth should redirect to ${target.origin}/ but the page is at ${page.url()}`);
      const cookies = await context.cookies(target.origin);
      if (cookies.length === 0) fail('/auth set no cookie');
      if (!cookies.every((cookie) => cookie.httpOnly)) fail('the session cookie is not HttpOnly');
      const title = await page.title();
      if (title !== 'Morrowdesk') fail(`the page title is "${title}", not "Morrowdesk"`);
    });

    await step('the page shows the version answered by health_status', async () => {
      await waitForText(page, 'app-version', 'equals', EXPECTED_VERSION);
    });

    await step('the About button brings the menu:about event to the page', async () => {
      await page.locator('[data-testid="about-button"]').click({ timeout: STEP_LIMIT_MS });
      await waitForText(page, 'about-event', 'includes', EXPECTED_VERSION);
      const shown = await textOf(page, 'about-event');
      if (!shown.includes('Morrowdesk')) fail(`the About event should name the application, the page shows "${shown}"`);
    });

    await step('the browser host draws the HTML menu bar', async () => {
      const bar = page.locator('[data-testid="html-menu-bar"]');
      await bar.waitFor({ state: 'visible', timeout: STEP_LIMIT_MS }).catch(() => fail('no [data-testid=html-menu-bar] on the page'));
      const menus = await bar.locator('button').count();
      if (menus === 0) fail('the HTML menu bar has no menus');
    });

    if (process.env.MORROWDESK_E2E_SCREENSHOT) {
      // For a person to look at the page: the path of a PNG to write.
      await page.locator('[data-testid="html-menu-bar"] button').first().click();
      await page.locator('.mat-mdc-menu-panel').waitFor();
      await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
      await page.screenshot({ path: process.env.MORROWDESK_E2E_SCREENSHOT });
      await page.keyboard.press('Escape');
    }

    await step('the portfolio store lists the items of the portfolio the backend opened', async () => {
      await waitForText(page, 'portfolio-item-count', 'equals', '2');
      const items = await listedItems(page);
      if (JSON.stringify(items) !== JSON.stringify(['1 CASH Clearing Account', '2 TOTAL Total'])) {
        fail(`the item list shows ${JSON.stringify(items)}`);
      }
      await expectNoDataError(page);
    });

    await step('portfolio commands reach a real portfolio file through the bridge', async () => {
      // The page's own origin and cookie: exactly what the front end's transport sends.
      const result = await page.evaluate(async () => {
        const call = async (command, args) => {
          const res = await fetch(`/ipc/${command}`, { method: 'POST', body: JSON.stringify(args ?? {}) });
          const text = await res.text();
          return { status: res.status, body: res.status === 200 ? JSON.parse(text) : text };
        };
        const before = await call('list_items');
        const saved = await call('save_item', {
          item: { id: '', symbol: 'ACME', name: 'Acme', category: 'stock', currencyConversionEnabled: false, isSystem: false },
        });
        const tx = await call('save_transaction', {
          tx: { id: '', item_id: saved.body?.id ?? '', type: 'buy', date: '2024-01-15', quantity: 10, price: 5, amount: null, taxes: 0, notes: null },
        });
        const holding = await call('get_qty_and_cost', { itemId: saved.body?.id ?? '' });
        const after = await call('list_items');
        return { before, saved, tx, holding, after };
      });
      const symbols = (r) => (Array.isArray(r.body) ? r.body.map((i) => i.symbol) : r.body);
      if (JSON.stringify(symbols(result.before)) !== JSON.stringify(['CASH', 'TOTAL'])) {
        fail(`a fresh portfolio should list CASH, TOTAL; got ${JSON.stringify(result.before)}`);
      }
      if (result.saved.status !== 200 || result.saved.body.id !== '3') fail(`save_item: ${JSON.stringify(result.saved)}`);
      if (result.tx.status !== 200) fail(`save_transaction: ${JSON.stringify(result.tx)}`);
      if (result.holding.status !== 200 || result.holding.body.quantity !== 10) {
        fail(`get_qty_and_cost: ${JSON.stringify(result.holding)}`);
      }
      if (JSON.stringify([...symbols(result.after)].sort()) !== JSON.stringify(['ACME', 'CASH', 'TOTAL'])) {
        fail(`after saving: ${JSON.stringify(result.after)}`);
      }
    });

    await step('a change of the servers makes the portfolio store load the saved item', async () => {
      // save_server announces menu:servers-reload; the root loads the store again.
      const saved = await callFromPage(page, 'save_server', {
        server: {
          name: 'E2E Quotes',
          url: 'http://127.0.0.1:9/{symbol}',
          selectorMode: 'html',
          htmlSelector: 'span.price',
          numberFormat: 'en-US',
          jsRendered: false,
        },
      });
      if (saved.status !== 200) fail(`save_server: ${JSON.stringify(saved)}`);
      await waitForText(page, 'portfolio-item-count', 'equals', '3');
      const items = await listedItems(page);
      if (!items.includes('3 ACME Acme')) fail(`the item list shows ${JSON.stringify(items)}`);
    });

    await step('a portfolio switch empties the stores and shows the new portfolio', async () => {
      // The save dialog is answered by MORROWDESK_DIALOG_SCRIPT; the backend then announces
      // menu:portfolio-changed and the root reloads both stores from scratch.
      const created = await callFromPage(page, 'new_portfolio');
      if (created.status !== 200 || created.body !== secondPortfolio) fail(`new_portfolio: ${JSON.stringify(created)}`);
      await waitForText(page, 'portfolio-item-count', 'equals', '2');
      const items = await listedItems(page);
      if (JSON.stringify(items) !== JSON.stringify(['1 CASH Clearing Account', '2 TOTAL Total'])) {
        fail(`after the switch the item list shows ${JSON.stringify(items)}`);
      }
      // The list can be drawn a moment before the load's end clears the loading line.
      await page
        .locator('[data-testid="portfolio-loading"]')
        .waitFor({ state: 'detached', timeout: STEP_LIMIT_MS })
        .catch(async () => fail(`the page still shows "${await textOf(page, 'portfolio-loading')}"`));
      await expectNoDataError(page);
    });

    await step('a change of the portfolio enables Save Portfolio in the menu bar', async () => {
      // The new portfolio has a document: a change makes it unsaved, which rebuilds the whole
      // menu; the page redraws it on platform:menu-changed.
      await page.locator('[data-testid="html-menu-bar"] button', { hasText: 'File' }).first().click();
      const save = page.locator('[data-menu-id="menu_save_portfolio"]');
      await save.waitFor({ timeout: STEP_LIMIT_MS }).catch(() => fail('the File menu has no "Save Portfolio"'));
      if (!(await save.isDisabled())) fail('"Save Portfolio" is enabled before any change');
      const recent = await page.locator('.mat-mdc-menu-panel button', { hasText: 'Open Recent' }).count();
      if (recent !== 1) fail('the File menu has no "Open Recent" submenu');

      const saved = await callFromPage(page, 'save_item', {
        item: { id: '', symbol: 'DIRT', name: 'Dirty', category: 'stock', currencyConversionEnabled: false, isSystem: false },
      });
      if (saved.status !== 200) fail(`save_item: ${JSON.stringify(saved)}`);
      await page
        .waitForFunction(() => document.querySelector('[data-menu-id="menu_save_portfolio"]')?.disabled === false, undefined, {
          timeout: STEP_LIMIT_MS,
        })
        .catch(() => fail('"Save Portfolio" stayed disabled after a change of the portfolio'));
      await page.keyboard.press('Escape');
    });

    await step('the page raised no script errors', async () => {
      const errors = pageProblems.filter((problem) => problem.startsWith('page error'));
      if (errors.length) fail(errors.join('\n'));
    });

    await step('morrowdesk is still running', async () => {
      const exited = app.exitInfo();
      if (exited) fail(`morrowdesk exited during the test (code ${exited.code}, signal ${exited.signal})`);
    });
    return 0;
  } catch (error) {
    console.log(`not ok ${passed + 1} - ${current}`);
    console.error(`e2e failed in step "${current}": ${error instanceof StepFailure ? error.message : error?.stack ?? error}`);
    if (pageProblems.length) console.error(`browser reported:\n  ${pageProblems.join('\n  ')}`);
    console.error(`last output of morrowdesk:\n${tail.toString() || '(none)'}`);
    return 1;
  } finally {
    await context?.close().catch(() => {});
    await app?.stop();
    await rm(root, { recursive: true, force: true });
    clearTimeout(watchdog);
  }
}

const code = await main();
console.log(code === 0 ? 'e2e: all steps passed' : 'e2e: FAILED');
process.exitCode = code;
