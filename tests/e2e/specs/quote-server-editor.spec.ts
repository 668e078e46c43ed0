import { expect, test } from '../fixtures';
import { quotePage, startFakeWeb, type FakeWeb } from '../fake-web';
import { enableRetrievalHandle, openThroughHandle, quoteServer, reloadStores, saveItem } from '../retrieval-helpers';

// Whole flows against the real program; the shared machine can be slow while others build.
test.describe.configure({ timeout: 180_000 });

let web: FakeWeb;
test.beforeAll(async () => {
  web = await startFakeWeb();
});
test.afterAll(async () => {
  await web.close();
});

test('a new quote server is described on a live page, saved, bound and updated', async ({ app, page }) => {
  await enableRetrievalHandle(page);
  await openThroughHandle(page, 'addOrEditQuoteServer', { initialSymbol: 'acme' });
  const editor = page.locator('app-server-form');
  await expect(editor.getByRole('heading', { name: 'Add Quote Server' })).toBeVisible();

  // Defaults of a new server.
  await expect(editor.getByRole('switch', { name: 'JS Rendered' })).toBeChecked();
  await expect(editor.getByRole('combobox', { name: 'Selector mode' })).toContainText('HTML Selector & Text Regex');
  await expect(editor.getByRole('combobox', { name: 'Number Format' })).toContainText('en-US');
  await expect(editor.getByRole('checkbox', { name: 'Price' })).toBeChecked();
  await expect(editor.getByRole('checkbox', { name: 'Price' })).toBeDisabled();
  await expect(editor.getByRole('checkbox', { name: 'Open' })).not.toBeChecked();
  await expect(editor.getByRole('button', { name: 'Add', exact: true })).toBeDisabled();
  await expect(editor).toContainText('Enter a symbol and click Download to fetch the page and test your configuration live.');

  await editor.getByLabel('Name', { exact: true }).fill('Fake Quotes');
  await editor.getByLabel('URL', { exact: true }).fill(web.url('/quote/{symbol}'));
  await editor.getByRole('switch', { name: 'JS Rendered' }).click();
  await editor.getByLabel('Price selector').fill('.price');
  await editor.getByLabel('Regex (optional)').first().fill('([\\d.,]+)');
  await expect(editor.getByLabel('Symbol', { exact: true })).toHaveValue('ACME');

  await editor.getByRole('button', { name: 'Download', exact: true }).click();
  const status = editor.getByRole('table', { name: 'HTML field match status' });
  await expect(status.getByTestId('parsed-value')).toHaveText('1234.5');
  await expect(status).toContainText('Matched');
  expect(web.hits('/quote/ACME')).toBe(1);

  // A rule change re-evaluates the same text after the pause; nothing is downloaded again.
  await editor.getByLabel('Regex (optional)').first().fill('Price:\\s*([\\d,]+)');
  await expect(status.getByTestId('parsed-value')).toHaveText('1234');
  expect(web.hits('/quote/ACME')).toBe(1);

  // The page text is shown escaped; its script handler never runs in this page.
  await editor.getByRole('tab', { name: 'Raw data' }).click();
  await expect(editor.getByTestId('raw-data')).toContainText('onerror="document.title=');
  await expect(editor.locator('mark.sel-highlight')).toContainText('Price: 1,234.50 USD');
  await editor.getByLabel('Search in raw data').fill('open');
  // The attribute in the shown tag text counts as well as the element's own text.
  await expect(editor.getByTestId('search-position')).toHaveText('1/2');
  await editor.getByRole('button', { name: 'Next match' }).click();
  await expect(editor.getByTestId('search-position')).toHaveText('2/2');
  await expect(editor.locator('mark.search-highlight-active')).toHaveCount(1);
  await expect(editor.getByRole('group', { name: 'Proposed HTML/CSS Selector' })).toContainText('.open');
  expect(await page.title()).not.toBe('pwned');
  await editor.getByRole('tab', { name: 'Browser' }).click();
  await expect(editor.locator('iframe[title="Downloaded content preview"]')).toHaveAttribute('sandbox', '');
  await app.screenshot(page, 'quote-server-editor');

  // Another URL discards the page.
  await editor.getByLabel('URL', { exact: true }).fill(web.url('/quote/{symbol}?v=2'));
  await expect(editor).toContainText('Enter a symbol and click Download');
  await editor.getByLabel('URL', { exact: true }).fill(web.url('/quote/{symbol}'));

  await editor.getByRole('button', { name: 'Add', exact: true }).click();
  await expect(editor).toHaveCount(0);
  const servers = await app.call<{ name: string; htmlRules: unknown[]; jsRendered: boolean }[]>(page, 'list_servers');
  const saved = servers.body.find((s) => s.name === 'Fake Quotes')!;
  expect(saved.jsRendered).toBe(false);
  expect(saved.htmlRules).toEqual([{ field: 'price', selector: '.price', regex: 'Price:\\s*([\\d,]+)' }]);

  const item = await saveItem(app, page, { symbol: 'ACME', name: 'Acme', serverId: 'Fake Quotes' });
  const fetched = await app.call<{ price: number | null; error: string | null }[]>(page, 'fetch_quotes', {
    items: [item],
    servers: [saved],
    requestId: 'e2e-acme',
  });
  expect(fetched.body).toEqual([expect.objectContaining({ price: 1234, error: null })]);
});

test('save a copy suggests the next free name and stores it from the editor', async ({ app, page }) => {
  for (const name of ['Quotes', 'Quotes (copy)', 'Quotes (copy 2)']) {
    expect((await app.call(page, 'save_server', { server: quoteServer(name, web.url('/quote/{symbol}')) })).status).toBe(200);
  }
  await enableRetrievalHandle(page);
  const servers = await app.call<{ name: string }[]>(page, 'list_servers');
  await openThroughHandle(page, 'openQuoteServerEditor', { server: servers.body.find((s) => s.name === 'Quotes') });
  const editor = page.locator('app-server-form');
  await expect(editor.getByRole('heading', { name: 'Edit Quote Server' })).toBeVisible();

  await editor.getByRole('button', { name: 'More save actions' }).click();
  await page.getByRole('menuitem', { name: 'Save a copy' }).click();
  const copy = page.locator('app-server-copy-name-dialog');
  await expect(copy.getByLabel('Server copy name')).toHaveValue('Quotes (copy 3)');
  await copy.getByLabel('Server copy name').fill('Quotes (copy)');
  await copy.getByRole('button', { name: 'Save Copy' }).click();
  await expect(copy).toContainText('A server config with this name already exists');
  await copy.getByLabel('Server copy name').fill('Quotes (copy 3)');
  await copy.getByRole('button', { name: 'Save Copy' }).click();
  await expect(copy).toHaveCount(0);
  await expect(editor.getByLabel('Name', { exact: true })).toHaveValue('Quotes (copy 3)');
  const after = await app.call<{ name: string }[]>(page, 'list_servers');
  expect(after.body.map((s) => s.name)).toContain('Quotes (copy 3)');

  // Switching to table mode adds a Price rule with an empty label: invalid until it is filled.
  await editor.getByRole('combobox', { name: 'Selector mode' }).click();
  await page.getByRole('option', { name: 'HTML Table (row label & column)' }).click();
  await expect(editor.getByTestId('table-rule')).toHaveCount(1);
  await expect(editor.getByRole('button', { name: 'Save', exact: true })).toBeDisabled();
  await editor.getByLabel('Row label contains').fill('Price');
  await expect(editor.getByRole('button', { name: 'Save', exact: true })).toBeEnabled();
});

test('the item editor quote test names the HTML rule that matched', async ({ app, page }) => {
  await enableRetrievalHandle(page);
  const server = quoteServer('Rule Quotes', web.url('/quote/{symbol}'), {
    htmlRules: [{ field: 'price', selector: '.price', regex: '([\\d.,]+)' }],
  });
  expect((await app.call(page, 'save_server', { server })).status).toBe(200);
  const item = await saveItem(app, page, { symbol: 'ACME', name: 'Acme', serverId: 'Rule Quotes' });
  await reloadStores(page);
  await page.locator(`[data-testid="portfolio-item"][data-item-id="${item.id}"]`).dblclick();
  const editor = page.locator('app-investment-item-form');
  await editor.getByRole('button', { name: 'Test Quote Download' }).click();
  const report = page.locator('app-info-dialog', { hasText: 'Quote Download Succeeded' });
  await expect(report).toContainText('Downloaded quote: 1,234.50');
  await expect(report).toContainText('Regex match: 1,234.50');
  await expect(report).toContainText('HTML/CSS Selector status/result: matched (price .price \u2192 Price: 1,234.50 USD)');
  await app.screenshot(page, 'item-editor-quote-test');
});

/** A runtime that is missing, a plan of two components and an install that succeeds. */
async function fakeRuntime(page: import('@playwright/test').Page): Promise<{ installs: () => number }> {
  let installs = 0;
  await page.route('**/ipc/get_js_runtime_status', (route) =>
    route.fulfill({
      json: {
        featureEnabled: true,
        supported: true,
        state: installs > 0 ? 'installed' : 'notInstalled',
        platform: 'linux-x64',
        source: installs > 0 ? 'userData' : 'none',
        nodeCommand: 'node',
        installPath: installs > 0 ? '/rt/current/node-linux/bin/node' : null,
      },
    }),
  );
  await page.route('**/ipc/get_js_runtime_download_plan', (route) =>
    route.fulfill({
      json: {
        platform: 'linux-x64',
        runtimeVersion: '1.2.3',
        manifestSource: 'e2e',
        manifestUrl: null,
        totalDownloadBytes: 3670016,
        components: [
          { name: 'Node.js', downloadBytes: 1048576 },
          { name: 'Chromium', downloadBytes: 2621440 },
        ],
      },
    }),
  );
  await page.route('**/ipc/install_js_runtime', (route) => {
    installs += 1;
    return route.fulfill({
      json: { status: 'completed', operationId: 'op-e2e', runtimeVersion: '1.2.3', errorCode: null, errorMessage: null },
    });
  });
  return { installs: () => installs };
}

const SIDECAR_MISSING = 'failed to start jsRendered sidecar: node binary not found';

for (const screen of [
  {
    name: 'quote server editor',
    opener: 'addOrEditQuoteServer',
    editor: 'app-server-form',
    test: '**/ipc/test_server',
    answer: {
      bodyLength: 0,
      rawBody: '',
      selectorResult: null,
      selectorError: null,
      raw: null,
      price: null,
      open: null,
      low: null,
      high: null,
      volume: null,
      error: SIDECAR_MISSING,
      tableMatches: null,
    },
    switchOn: false,
    report: [
      'JavaScript Runtime Required',
      'This quote source requires JavaScript-rendered runtime support. The installer command has been invoked; see details below.',
      'Install status: completed',
    ],
  },
  {
    name: 'statistics server editor',
    opener: 'openStatisticsServerEditor',
    editor: 'app-statistics-server-form-dialog',
    test: '**/ipc/test_statistics_server',
    answer: { bodyLength: 0, rawBody: '', selectorResult: null, matches: [], error: SIDECAR_MISSING },
    switchOn: true,
    report: ['JavaScript Runtime', 'The runtime installer has finished.', 'Install status: completed'],
  },
]) {
  test(`the ${screen.name} installs the runtime with the plan's sizes and the shared confirmation`, async ({ app, page }) => {
    await enableRetrievalHandle(page);
    const runtime = await fakeRuntime(page);
    await page.route(screen.test, (route) => route.fulfill({ json: screen.answer }));
    await openThroughHandle(page, screen.opener, { initialSymbol: 'acme' });
    const editor = page.locator(screen.editor);
    await editor.getByLabel('Name', { exact: true }).fill('Rendered');
    await editor.getByLabel('URL', { exact: true }).fill(web.url('/quote/{symbol}'));
    if (screen.switchOn) await editor.getByRole('switch', { name: 'JS Rendered' }).click();
    await expect(editor.getByRole('switch', { name: 'JS Rendered' })).toBeChecked();
    await editor.getByRole('button', { name: 'Download', exact: true }).click();
    await expect(editor).toContainText('JS-rendered servers need sidecar runtime support on this installation.');
    await editor.getByRole('button', { name: 'Install runtime' }).click();

    const confirm = page.locator('app-runtime-download-confirm-dialog');
    await expect(confirm.getByRole('heading')).toHaveText('Confirm Runtime Install');
    await expect(confirm.locator('li')).toHaveText(['Node.js1.00 MB', 'Chromium2.50 MB']);
    await expect(confirm).toContainText('Total download: 3.50 MB');
    await expect(confirm).toContainText('Runtime version: 1.2.3');
    await app.screenshot(page, `${screen.editor}-runtime-confirm`);
    await confirm.getByRole('button', { name: 'Continue', exact: true }).click();

    const [title, message, details] = screen.report;
    const outcome = page.locator('app-info-dialog', { hasText: message });
    // The heading also holds the close button's icon.
    await expect(outcome.getByRole('heading')).toHaveText(new RegExp(`^${title}\\s*close$`));
    await expect(outcome).toContainText(details);
    expect(runtime.installs()).toBe(1);
    await outcome.getByRole('button', { name: 'Close', exact: true }).click();
    // The runtime is installed now: no more offer.
    await expect(editor.getByRole('button', { name: 'Install runtime' })).toHaveCount(0);
  });
}

/** Records every text the price outcome and the match table show from now on. */
async function recordPreview(page: import('@playwright/test').Page): Promise<void> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { previewSeen: string[] }).previewSeen = seen;
    const note = () => {
      for (const cell of document.querySelectorAll(
        'app-server-form [data-testid="html-field-outcome"], app-server-form [data-testid="parsed-value"]',
      )) {
        seen.push((cell.textContent ?? '').trim());
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

/** Types every value, switches JS Rendered off and presses Download, as a fast typist would. */
async function typeAtOnce(page: import('@playwright/test').Page, values: Record<string, string>): Promise<void> {
  await page.evaluate(async (entries) => {
    const form = document.querySelector('app-server-form')!;
    for (const [selector, value] of entries) {
      const input = form.querySelector<HTMLInputElement>(selector)!;
      input.focus();
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.blur();
      if (selector.includes('"url"')) form.querySelector<HTMLButtonElement>('mat-slide-toggle button')!.click();
    }
    // Download as soon as the view has enabled it.
    const download = [...form.querySelectorAll<HTMLButtonElement>('app-page-test-bar button')].find((b) =>
      b.textContent?.includes('Download'),
    )!;
    while (download.disabled) await new Promise((resolve) => requestAnimationFrame(resolve));
    download.click();
  }, Object.entries(values));
}

async function shownPreview(page: import('@playwright/test').Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { previewSeen: string[] }).previewSeen);
}

test('values typed right after the editor opens are the values it validates, previews and saves', async ({ app, page }) => {
  await enableRetrievalHandle(page);
  const item = await saveItem(app, page, { symbol: 'ACME', name: 'Acme' });
  await reloadStores(page);
  await page.locator(`[data-testid="portfolio-item"][data-item-id="${item.id}"]`).dblclick();
  // The page comes back at once, as from a fast server, so it can arrive before the editor has
  // caught up with the last keystroke.
  await page.route('**/ipc/test_server', (route) =>
    route.fulfill({
      json: {
        bodyLength: 0,
        rawBody: quotePage('ACME'),
        selectorResult: null,
        selectorError: null,
        raw: null,
        price: null,
        open: null,
        low: null,
        high: null,
        volume: null,
        error: null,
        tableMatches: null,
      },
    }),
  );
  const itemEditor = page.locator('app-investment-item-form');
  const editor = page.locator('app-server-form');
  for (let run = 1; run <= 6; run++) {
    await itemEditor.getByTestId('item-server-add').click();
    // Typed in one go as soon as the fields exist, and Download at once: the page arrives
    // while the editor is still within its pause after the last keystroke.
    await editor.getByLabel('Symbol', { exact: true }).waitFor();
    await recordPreview(page);
    await typeAtOnce(page, {
      'input[formcontrolname="name"]': `Typed ${run}`,
      'input[formcontrolname="url"]': web.url('/quote/{symbol}'),
      '[data-testid="html-field-price"] input[formcontrolname="selector"]': 'span.price',
      '[data-testid="html-field-price"] input[formcontrolname="regex"]': '([\\d.,]+)',
      'app-page-test-bar input': 'acme',
    });
    const status = editor.getByRole('table', { name: 'HTML field match status' });
    await expect(status.getByTestId('parsed-value')).toHaveText('1234.5');
    await expect(editor.getByTestId('html-field-outcome')).toHaveText(/1,234\.50\s*\u2192\s*1234\.5/);
    // Not even for a moment did the page meet older rules than the ones on screen.
    expect(await shownPreview(page)).not.toContainEqual(expect.stringMatching(/CSS selector is required|^-$/));
    await expect(editor.getByLabel('Price selector')).toHaveValue('span.price');
    await editor.getByRole('button', { name: 'Add', exact: true }).click();
    await expect(editor).toHaveCount(0);
    // The item editor stores what the closed editor returned: on a loaded machine a moment later.
    const stored = async () =>
      (await app.call<{ name: string; htmlRules: unknown[]; jsRendered: boolean }[]>(page, 'list_servers')).body.find(
        (s) => s.name === `Typed ${run}`,
      );
    await expect.poll(stored).toBeDefined();
    expect(await stored()).toMatchObject({
      jsRendered: false,
      htmlRules: [{ field: 'price', selector: 'span.price', regex: '([\\d.,]+)' }],
    });
  }
});
