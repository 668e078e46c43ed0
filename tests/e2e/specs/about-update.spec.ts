// The About dialog and the self-update against a publisher on 127.0.0.1 whose packages are
// built with dpkg-deb and signed with Debian's minisign.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const buildDir = () => process.env.MORROWDESK_BUILD_DIR ?? resolve(import.meta.dirname, '../../../build');
import { expect, passFirstStart, test } from '../fixtures';

interface Publisher {
  url: string;
  prefix: string;
  pubkeyBase64: string;
  /** The feed's Linux entry is signed with this key: the publisher's own, or a stranger's. */
  sign(withStranger: boolean): void;
}

/**
 * The packaged program: one that records how it was started (its arguments, the descriptors it
 * inherited, whether the bridge's port is free for it) into $MORROWDESK_E2E_RESTART_RECORD, or
 * one that cannot be started at all.
 */
type PackagedProgram = 'records' | 'not executable';

const RECORDING_PROGRAM = `#!/usr/bin/python3
import json, os, socket, sys
fds = {}
for fd in os.listdir('/proc/self/fd'):
    try:
        fds[fd] = os.readlink('/proc/self/fd/' + fd)
    except OSError:
        pass
# As the bridge binds it: connections of the old program may still linger in TIME_WAIT.
probe = socket.socket()
probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    probe.bind(('127.0.0.1', int(os.environ['MORROWDESK_BRIDGE_PORT'])))
    port_free = True
except OSError:
    port_free = False
record = {'args': sys.argv[1:], 'fds': fds, 'ownFdDir': '/proc/%d/fd' % os.getpid(), 'portFree': port_free}
with open(os.environ['MORROWDESK_E2E_RESTART_RECORD'], 'w') as out:
    json.dump(record, out)
`;

function makePublisher(program: PackagedProgram): Promise<Publisher & { server: Server; dir: string }> {
  const dir = mkdtempSync(join(tmpdir(), 'morrowdesk-e2e-publisher-'));
  const run = (exe: string, args: string[]) => execFileSync(exe, args, { stdio: 'pipe' });
  for (const name of ['publisher', 'stranger']) {
    run('/usr/bin/minisign', ['-G', '-W', '-p', join(dir, `${name}.pub`), '-s', join(dir, `${name}.key`)]);
  }
  const root = join(dir, 'pkg');
  mkdirSync(join(root, 'DEBIAN'), { recursive: true });
  mkdirSync(join(root, 'usr/bin'), { recursive: true });
  writeFileSync(
    join(root, 'DEBIAN/control'),
    'Package: morrowdesk\nVersion: 5.2.0\nArchitecture: amd64\nMaintainer: Test <t@example.invalid>\nDescription: test\n',
  );
  if (program === 'records') {
    writeFileSync(join(root, 'usr/bin/morrowdesk'), RECORDING_PROGRAM);
    chmodSync(join(root, 'usr/bin/morrowdesk'), 0o755);
  } else {
    writeFileSync(join(root, 'usr/bin/morrowdesk'), '#!/bin/sh\necho "Morrowdesk 5.2.0"\n');
    chmodSync(join(root, 'usr/bin/morrowdesk'), 0o644);
  }
  // Incompressible bytes, so the package has a size worth showing.
  mkdirSync(join(root, 'usr/share/morrowdesk'), { recursive: true });
  writeFileSync(join(root, 'usr/share/morrowdesk/payload.bin'), randomBytes(2 * 1024 * 1024));
  const deb = join(dir, 'morrowdesk_5.2.0_amd64.deb');
  run('/usr/bin/dpkg-deb', ['--root-owner-group', '-Zgzip', '--build', root, deb]);
  const packageBytes = readFileSync(deb);

  let feed = '';
  const server = createServer((req, res) => {
    const cors = { 'Access-Control-Allow-Origin': '*' };
    if (req.url === '/mwd/latest.json') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' }).end(feed);
    } else if (req.url === '/mwd/morrowdesk_5.2.0_amd64.deb') {
      res.writeHead(200, { ...cors, 'Content-Length': packageBytes.length });
      res.end(req.method === 'HEAD' ? undefined : packageBytes);
    } else {
      res.writeHead(404, cors).end('missing');
    }
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const url = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
      resolve({
        server,
        dir,
        url,
        prefix: join(dir, 'prefix'),
        pubkeyBase64: readFileSync(join(dir, 'publisher.pub')).toString('base64'),
        sign(withStranger) {
          const signature = join(dir, 'package.minisig');
          const key = join(dir, withStranger ? 'stranger.key' : 'publisher.key');
          run('/usr/bin/minisign', ['-S', '-s', key, '-m', deb, '-x', signature]);
          feed = JSON.stringify({
            version: '5.2.0',
            notes: 'Faster quotes\nA new chart',
            pub_date: '2027-01-05T10:00:00Z',
            platforms: {
              'linux-x86_64': {
                url: `${url}/mwd/morrowdesk_5.2.0_amd64.deb`,
                signature: readFileSync(signature).toString('base64'),
              },
            },
          });
        },
      });
    }),
  );
}

// Making the keys and the package takes a while on a busy machine.
test.describe.configure({ timeout: 120_000 });

const updateTest = test.extend<{ publisher: Publisher & { dir: string }; packaged: PackagedProgram }>({
  packaged: ['not executable', { option: true }],
  publisher: async ({ packaged }, use) => {
    const publisher = await makePublisher(packaged);
    await use(publisher);
    await new Promise((done) => publisher.server.close(done));
    rmSync(publisher.dir, { recursive: true, force: true });
  },
  appEnv: async ({ publisher }, use) => {
    await use({
      MORROWDESK_UPDATE_ENDPOINT: `${publisher.url}/mwd/latest.json`,
      MORROWDESK_UPDATE_PUBKEY: publisher.pubkeyBase64,
      MORROWDESK_UPDATE_INSTALL_PREFIX: publisher.prefix,
      MORROWDESK_E2E_RESTART_RECORD: join(publisher.dir, 'restarted.json'),
    });
  },
  // The "installed" notice is answered in the page.
  dialogAnswers: null,
});

updateTest('About shows the facts and installs a signed update into the prefix', async ({ app, page, publisher }) => {
  publisher.sign(false);
  await passFirstStart(page);
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_about' });
  const about = page.locator('app-about-dialog');
  await expect(about).toContainText('Morrowdesk');
  await expect(about).toContainText('Version 5.1.2');
  await expect(about).toContainText(/Build \d{10}/);
  await expect(about).toContainText('Platform linux');
  await expect(about.getByRole('img', { name: 'Application icon' })).toBeVisible();
  await app.screenshot(page, 'about-dialog');

  await about.getByRole('button', { name: 'Software Update' }).click();
  const confirm = page.locator('app-confirm-dialog', { hasText: 'Update Available' });
  await expect(confirm).toContainText('Current version: 5.1.2');
  await expect(confirm).toContainText('Available version: 5.2.0');
  // The feed gives no size: the HEAD probe asked the server for it.
  await expect(confirm).toContainText(/Download size: 2\.\d\d MB/);
  await expect(confirm).toContainText('Faster quotes');
  await app.screenshot(page, 'about-update-available');
  await confirm.getByRole('button', { name: 'Download and Install' }).click();

  const installed = page.locator('app-page-dialog', { hasText: 'Update Installed' });
  await expect(installed).toContainText('Restart Morrowdesk to use the new version.');
  await app.screenshot(page, 'about-update-installed');
  await installed.getByRole('button', { name: 'OK' }).click();
  await expect(page.locator('app-csv-import-progress-dialog')).toHaveCount(0);
  // The installed program cannot be started: the user is asked to restart instead.
  expect(readFileSync(join(publisher.prefix, 'bin/morrowdesk'), 'utf8')).toContain('Morrowdesk 5.2.0');
  expect(readFileSync(join(publisher.prefix, 'share/morrowdesk/payload.bin')).length).toBe(2 * 1024 * 1024);
  await expect(about).toBeVisible();
});

updateTest('a package signed with another key is refused and nothing is installed', async ({ app, page, publisher }) => {
  publisher.sign(true);
  await passFirstStart(page);
  await app.call(page, 'platform:host|menu_activate', { id: 'menu_about' });
  await page.locator('app-about-dialog').getByRole('button', { name: 'Software Update' }).click();
  await page.locator('app-confirm-dialog').getByRole('button', { name: 'Download and Install' }).click();

  const failed = page.locator('app-info-dialog', { hasText: 'Update Check Failed' });
  await expect(failed).toContainText('Could not check for updates right now.');
  await expect(failed).toContainText('the update package was refused: signature verification failed');
  await app.screenshot(page, 'about-update-refused');
  expect(() => readFileSync(join(publisher.prefix, 'bin/morrowdesk'))).toThrow();
});

const restartTest = updateTest.extend({
  packaged: ['records', { option: true }],
  // The document to open, a copy of the sample beside the publisher's files.
  appArgs: async ({ publisher }, use) => {
    const document = join(publisher.dir, 'mine.mwdb');
    copyFileSync(join(buildDir(), 'resources/portfolios/Sample-Portfolio.mwdb'), document);
    await use(['--file', document]);
  },
});

restartTest('after installing, the document is written back and the installed program takes over', async ({ app, page, publisher }) => {
  publisher.sign(false);
  await passFirstStart(page);
  const document = join(publisher.dir, 'mine.mwdb');
  const saved = await app.call(page, 'save_quote', {
    row: { id: '', item_id: '3', timestamp: '2026-01-02T17:30:00Z', price: 4242.5 },
  });
  expect(saved.status).toBe(200);

  await app.call(page, 'platform:host|menu_activate', { id: 'menu_about' });
  await page.locator('app-about-dialog').getByRole('button', { name: 'Software Update' }).click();
  await page.locator('app-confirm-dialog').getByRole('button', { name: 'Download and Install' }).click();

  const record = join(publisher.dir, 'restarted.json');
  await expect.poll(() => existsSync(record), { timeout: 30_000 }).toBe(true);
  const started = JSON.parse(readFileSync(record, 'utf8')) as {
    args: string[];
    fds: Record<string, string>;
    ownFdDir: string;
    portFree: boolean;
  };
  expect(started.args).toEqual(['--file', document]);
  // Nothing but the standard streams came along: no bridge socket, lock or database file.
  const inherited = Object.entries(started.fds).filter(([fd, target]) => Number(fd) > 2 && target !== started.ownFdDir);
  expect(inherited).toEqual([]);
  expect(started.portFree).toBe(true);
  // The change reached the document before the program was replaced.
  const stored = execFileSync('/usr/bin/sqlite3', [document, 'SELECT count(*) FROM quote_history WHERE price = 4242.5'])
    .toString()
    .trim();
  expect(stored).toBe('1');
  expect(app.output()).toContain("update restart: starting '" + join(publisher.prefix, 'bin/morrowdesk') + "'");
});

restartTest('the restart waits for a paste under way, and the document holds all of it', async ({ app, page, publisher }) => {
  publisher.sign(false);
  await passFirstStart(page);
  const document = join(publisher.dir, 'mine.mwdb');
  const begun = await app.call<number>(page, 'platform:page|action_begin', { name: 'paste' });
  expect(begun.status).toBe(200);

  await app.call(page, 'platform:host|menu_activate', { id: 'menu_about' });
  await page.locator('app-about-dialog').getByRole('button', { name: 'Software Update' }).click();
  await page.locator('app-confirm-dialog').getByRole('button', { name: 'Download and Install' }).click();
  await expect.poll(() => app.output(), { timeout: 30_000 }).toContain("updater_install: complete version='5.2.0'");

  // The paste's steps go on after the install; the restart waits for its end.
  const record = join(publisher.dir, 'restarted.json');
  for (const price of [4242.5, 4243.5]) {
    await new Promise((done) => setTimeout(done, 700));
    expect(existsSync(record)).toBe(false);
    const step = await app.call(page, 'save_quote', {
      row: { id: '', item_id: '3', timestamp: `2026-01-0${price === 4242.5 ? 2 : 3}T17:30:00Z`, price },
    });
    expect(step.status).toBe(200);
  }
  await app.call(page, 'platform:page|action_end', { id: begun.body });

  await expect.poll(() => existsSync(record), { timeout: 30_000 }).toBe(true);
  const stored = execFileSync('/usr/bin/sqlite3', [document, 'SELECT count(*) FROM quote_history WHERE price IN (4242.5, 4243.5)'])
    .toString()
    .trim();
  expect(stored).toBe('2');
});
