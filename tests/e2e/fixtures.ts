/**
 * The fixture every spec uses: the real `morrowdesk` in browser-host mode with a private home
 * and XDG folders, its scripted dialog answers, and a page signed in through /auth.
 *
 *   test.use({ dialogAnswers: ['/abs/New.mwdb'] });
 *   test('...', async ({ app, page }) => { await app.screenshot(page, 'startup'); });
 */
import { test as base, expect, type Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const RUNNING_LINE = /Morrowdesk is running at (http:\/\/127\.0\.0\.1:(\d+))\/auth\?t=([0-9A-Za-z]+)/;
const STARTUP_LIMIT_MS = 30_000;
const KILL_GRACE_MS = 5_000;

export interface App {
  origin: string;
  authUrl: string;
  root: string;
  home: string;
  documents: string;
  /** Everything the executable wrote to its standard streams so far. */
  output(): string;
  /** The log file of this run, as the log viewer reads it. */
  readLog(page: Page): Promise<string>;
  /** Calls a command with the page's own origin and cookie, as the front end does. */
  call<T = unknown>(page: Page, command: string, args?: Record<string, unknown>): Promise<{ status: number; body: T }>;
  /** Saves a picture of the page under build/screenshots/<name>.png. */
  screenshot(page: Page, name: string): Promise<void>;
}

interface Options {
  /**
   * Answers for the backend's dialogs, in order: a path ("{home}" stands for the private home
   * folder), or null for a dialog the user cancels. Without answers the page's own dialogs ask.
   */
  dialogAnswers: (string | null)[] | null;
  /** More environment for the executable (fake servers' addresses). */
  appEnv: Record<string, string>;
  /** The configuration file to start with (written to the configuration folder). */
  appConfig: Record<string, unknown> | null;
  /** Runs the executable in a private D-Bus session with an unlocked keyring (Secret Service). */
  secretService: boolean;
  /** Command-line arguments for the executable. */
  appArgs: string[];
}

function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => resolvePort(port));
    });
  });
}

async function stop(child: ChildProcess): Promise<void> {
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) {
    return;
  }
  const exited = new Promise<void>((done) => child.once('exit', () => done()));
  const signalGroup = (signal: NodeJS.Signals) => {
    try {
      process.kill(-child.pid!, signal);
    } catch {
      // already gone
    }
  };
  signalGroup('SIGTERM');
  let timer: NodeJS.Timeout | undefined;
  const grace = new Promise<'timeout'>((done) => (timer = setTimeout(() => done('timeout'), KILL_GRACE_MS)));
  if ((await Promise.race([exited.then(() => 'exited' as const), grace])) === 'timeout') {
    signalGroup('SIGKILL');
    await exited;
  }
  clearTimeout(timer);
  // A wrapper (dbus-run-session) may exit before the program it started has written its last
  // files; the folders are removed only once the whole group is gone.
  if (!(await groupGone(child.pid, KILL_GRACE_MS))) {
    signalGroup('SIGKILL');
    await groupGone(child.pid, KILL_GRACE_MS);
  }
}

async function groupGone(pid: number, limitMs: number): Promise<boolean> {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      process.kill(-pid, 0);
    } catch {
      return true;
    }
    if (Date.now() >= deadline) return false;
    await new Promise((done) => setTimeout(done, 50));
  }
}

export const test = base.extend<Options & { app: App }>({
  dialogAnswers: [[], { option: true }],
  appEnv: [{}, { option: true }],
  appConfig: [null, { option: true }],
  secretService: [false, { option: true }],
  appArgs: [[], { option: true }],

  app: async ({ dialogAnswers, appEnv, appConfig, secretService, appArgs }, use, testInfo) => {
    const executable = resolve(process.env.MORROWDESK_EXE ?? '../../build/morrowdesk');
    const screenshots = join(process.env.MORROWDESK_BUILD_DIR ?? resolve(import.meta.dirname, '../../build'), 'screenshots');
    await mkdir(screenshots, { recursive: true });
    const root = await mkdtemp(join(tmpdir(), 'morrowdesk-e2e-'));
    const folders = {
      HOME: join(root, 'home'),
      XDG_CONFIG_HOME: join(root, 'config'),
      XDG_DATA_HOME: join(root, 'data'),
      XDG_STATE_HOME: join(root, 'state'),
      XDG_CACHE_HOME: join(root, 'cache'),
      XDG_RUNTIME_DIR: join(root, 'runtime'),
    };
    for (const folder of Object.values(folders)) {
      await mkdir(folder, { recursive: true });
    }
    await chmod(folders.XDG_RUNTIME_DIR, 0o700);
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      ...folders,
      MORROWDESK_HOST: 'browser',
      MORROWDESK_BRIDGE_PORT: String(await freePort()),
      MORROWDESK_BRIDGE_TOKEN: randomBytes(32).toString('hex'),
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.MORROWDESK_DIALOG_SCRIPT;
    if (dialogAnswers) {
      env.MORROWDESK_DIALOG_SCRIPT = join(root, 'dialogs.json');
      const answers = dialogAnswers.map((a) => (a === null ? null : a.replaceAll('{home}', folders.HOME)));
      await writeFile(env.MORROWDESK_DIALOG_SCRIPT, JSON.stringify(answers));
    }

    Object.assign(env, appEnv);
    if (appConfig) {
      const configDir = join(folders.XDG_CONFIG_HOME, 'app.morrowdesk.desktop');
      await mkdir(configDir, { recursive: true });
      await writeFile(join(configDir, 'morrowdesk-config.json'), JSON.stringify(appConfig, null, 2), { mode: 0o600 });
    }
    // The keyring lives and dies with the private D-Bus session of this run.
    const [command, args] = secretService
      ? [
          'dbus-run-session',
          [
            '--',
            'sh',
            '-c',
            'printf e2e-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0"',
            executable,
            ...appArgs,
          ],
        ]
      : [executable, appArgs];

    let output = '';
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    const running = new Promise<RegExpExecArray>((resolveRunning, reject) => {
      const timer = setTimeout(() => reject(new Error(`morrowdesk printed no address within 30 s:\n${output}`)), STARTUP_LIMIT_MS);
      const onData = (chunk: Buffer) => {
        output += chunk.toString();
        const match = RUNNING_LINE.exec(output);
        if (match) {
          clearTimeout(timer);
          resolveRunning(match);
        }
      };
      child.stdout!.on('data', onData);
      child.stderr!.on('data', onData);
      child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`morrowdesk exited with ${code} before it was running:\n${output}`));
      });
      child.once('error', reject);
    });
    try {
      const match = await running;
      const app: App = {
        origin: match[1],
        authUrl: match[0].slice(match[0].indexOf('http')),
        root,
        home: folders.HOME,
        documents: join(folders.HOME, 'Documents'),
        output: () => output,
        readLog: async (page) => (await app.call<string>(page, 'read_log_content')).body,
        call: (page, command, args) =>
          page.evaluate(
            async ({ command, args }) => {
              // As the page itself: a change made here is the page's own, not another tab's.
              const self = document.documentElement.getAttribute('data-page-id');
              const res = await fetch(`/ipc/${encodeURIComponent(command)}`, {
                method: 'POST',
                headers: self ? { 'X-Morrowdesk-Page': self } : {},
                body: JSON.stringify(args ?? {}),
              });
              const text = await res.text();
              return { status: res.status, body: res.status === 200 ? JSON.parse(text) : text };
            },
            { command, args },
          ),
        screenshot: async (page, name) => {
          // Finite animations are run to their end, endless ones (spinners) stopped.
          await page.screenshot({ path: join(screenshots, `${name}.png`), animations: 'disabled' });
        },
      };
      await use(app);
    } finally {
      await stop(child);
      if (testInfo.status !== testInfo.expectedStatus) {
        await testInfo.attach('morrowdesk output', { body: output, contentType: 'text/plain' });
      }
      await rm(root, { recursive: true, force: true });
    }
  },

  page: async ({ page, app }, use) => {
    const errors: string[] = [];
    // Errors a spec raises on purpose carry this mark.
    page.on('pageerror', (error) => error.message.includes('e2e-expected') || errors.push(error.message));
    await page.goto(app.authUrl);
    await use(page);
    expect(errors, 'the page raised script errors').toEqual([]);
  },
});

export { expect };

/** Closes the release notes that a fresh home shows once, and waits for the portfolio. */
export async function passFirstStart(page: Page): Promise<void> {
  const notes = page.locator('app-info-dialog', { hasText: 'Release Notes' });
  await expect(notes).toBeVisible();
  await notes.getByRole('button', { name: 'Close', exact: true }).click();
  await expect(notes).toHaveCount(0);
  await expect(page.getByTestId('portfolio-loading')).toHaveCount(0);
}

/** Chooses a menu entry in the page's own menu bar. */
export async function chooseMenu(page: Page, menu: string, entry: string): Promise<void> {
  await page.getByTestId('html-menu-bar').getByRole('button', { name: menu, exact: true }).click();
  await page.locator('.mat-mdc-menu-panel').getByRole('menuitem', { name: entry }).first().click();
}
