// Renders one script-built page in headless Chromium and answers the backend with one JSON
// object on standard output. Request (standard input, one JSON object):
//   {"url", "bodyOnly", "htmlSelector", "regex", "numberFormat"}
// Response: {"bodyLength", "rawBody", ...}; with bodyOnly false also the selector's text, the
// matched text and the price read from it. Diagnostics go to standard error only; the exit
// code is 0 whenever a response was written.

import { createRequire } from 'node:module';
import { existsSync, statSync } from 'node:fs';

const NAVIGATION_TIMEOUT_MS = 30_000;
// After the load event, scripts often fill the page a moment later: wait for the network to
// settle, but not longer than this.
const SETTLE_TIMEOUT_MS = 5_000;
const SELECTOR_TIMEOUT_MS = 5_000;

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const SYSTEM_CHROMIUM = ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/bin/google-chrome'];

function log(message) {
  process.stderr.write(`scraper-sidecar: ${message}\n`);
}

// CommonJS resolution also searches NODE_PATH, where an installed runtime keeps its packages
// (an ES import would not look there).
function loadPlaywright() {
  const require = createRequire(import.meta.url);
  return require('playwright-core');
}

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

function writeResponse(response) {
  return new Promise((resolve) => {
    process.stdout.write(JSON.stringify(response), () => resolve());
  });
}

// The backend's number rule: "de…" formats use a decimal comma and dot thousands separators,
// all others a decimal point and comma separators.
export function parseNumber(text, numberFormat) {
  const decimalComma = /^de/i.test(numberFormat ?? '');
  let cleaned = '';
  for (const c of String(text)) {
    if (decimalComma) {
      if (c === '.') continue;
      cleaned += c === ',' ? '.' : c;
    } else if (c !== ',') {
      cleaned += c;
    }
  }
  cleaned = cleaned.replace(/[\s\u00a0\u202f]/g, '').replace(/\u2212/g, '-');
  if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(cleaned)) return null;
  const value = Number(cleaned);
  return Number.isFinite(value) ? value : null;
}

// The regex's first capture group (or the whole match) of the text; the text itself without a
// regex.
function applyRegex(text, regex) {
  if (!regex) return { value: text.trim() };
  let re;
  try {
    re = new RegExp(regex, 's');
  } catch (e) {
    return { error: `invalid regex: ${e.message}` };
  }
  const m = re.exec(text);
  if (!m) return { error: 'regex did not match' };
  const value = m.length > 1 && m[1] !== undefined ? m[1] : m[0];
  return { value: value.trim() };
}

function chromiumCandidates() {
  const list = [];
  if (process.env.MORROWDESK_JS_SIDECAR_CHROMIUM) list.push(process.env.MORROWDESK_JS_SIDECAR_CHROMIUM);
  // An installed runtime brings its own browser build (PLAYWRIGHT_BROWSERS_PATH): Playwright
  // finds it when no executable is named.
  const browsers = process.env.PLAYWRIGHT_BROWSERS_PATH;
  if (browsers && statSync(browsers, { throwIfNoEntry: false })?.isDirectory()) list.push(undefined);
  for (const p of SYSTEM_CHROMIUM) if (existsSync(p)) list.push(p);
  return list;
}

async function launchBrowser(chromium) {
  const failures = [];
  for (const executablePath of chromiumCandidates()) {
    try {
      return await chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS });
    } catch (e) {
      failures.push(`${executablePath ?? 'runtime browser'}: ${String(e.message).split('\n')[0]}`);
    }
  }
  throw new Error(`no usable Chromium found (${failures.join('; ') || 'none installed'})`);
}

async function render(request) {
  const { chromium } = loadPlaywright();
  const browser = await launchBrowser(chromium);
  try {
    const page = await browser.newPage();
    await page.goto(request.url, { waitUntil: 'load', timeout: NAVIGATION_TIMEOUT_MS });
    await page.waitForLoadState('networkidle', { timeout: SETTLE_TIMEOUT_MS }).catch(() => {});
    const response = {};
    if (!request.bodyOnly) Object.assign(response, await extract(page, request));
    const rawBody = await page.content();
    return { bodyLength: Buffer.byteLength(rawBody, 'utf8'), rawBody, ...response };
  } finally {
    await browser.close().catch(() => {});
  }
}

// The selected element's text (or the page's text), the regex's match in it and the number
// read from that. A script may fill the element late, so the text is read again until the
// regex matches or the wait is over.
async function extract(page, request) {
  const out = {};
  const readText = async () => {
    if (!request.htmlSelector) return page.evaluate(() => document.body?.innerText ?? '');
    const element = await page.waitForSelector(request.htmlSelector, {
      state: 'attached',
      timeout: SELECTOR_TIMEOUT_MS,
    });
    return (await element.textContent()) ?? '';
  };
  const until = Date.now() + SELECTOR_TIMEOUT_MS;
  let text;
  let matched;
  for (;;) {
    try {
      text = await readText();
    } catch (e) {
      out.selectorError = `selector ${JSON.stringify(request.htmlSelector)} not found: ${String(e.message).split('\n')[0]}`;
      return out;
    }
    matched = applyRegex(text, request.regex);
    const settled = !matched.error && parseNumber(matched.value, request.numberFormat) !== null;
    if (settled || Date.now() >= until) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  if (request.htmlSelector) out.selectorResult = text;
  if (matched.error) {
    out.selectorError = matched.error;
    return out;
  }
  out.raw = matched.value;
  const price = parseNumber(matched.value, request.numberFormat);
  if (price === null) out.selectorError = `not a number: ${JSON.stringify(matched.value)}`;
  else out.price = price;
  return out;
}

async function main() {
  let request;
  try {
    request = JSON.parse(await readStdin());
  } catch (e) {
    await writeResponse({ bodyLength: 0, rawBody: '', error: `invalid request: ${e.message}` });
    return;
  }
  if (typeof request?.url !== 'string' || request.url === '') {
    await writeResponse({ bodyLength: 0, rawBody: '', error: 'invalid request: url missing' });
    return;
  }
  try {
    await writeResponse(await render(request));
  } catch (e) {
    log(String(e.stack ?? e));
    await writeResponse({ bodyLength: 0, rawBody: '', error: String(e.message ?? e).split('\n')[0] });
  }
}

await main();
