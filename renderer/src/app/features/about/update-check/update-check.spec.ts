import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { TestbedHarnessEnvironment } from '@angular/cdk/testing/testbed';
import { HarnessLoader } from '@angular/cdk/testing';
import { MatDialog } from '@angular/material/dialog';
import { FakeChannel, FakePlatform } from '../../../../testing/fake-platform';
import { ConfirmDialogHarness } from '../../../shared/dialogs/confirm-dialog/confirm-dialog-harness';
import { InfoDialogHarness } from '../../../shared/dialogs/info-dialog/info-dialog-harness';
import { UpdateCheck } from './update-check';

vi.setConfig({ testTimeout: 20_000 });

@Component({ template: '' })
class Host {}

const FEED_URL = 'https://updates.example/mwd/latest.json';
const DOWNLOADS_URL = 'https://updates.example/mwd/';

function setUp(feed: unknown = null) {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  const core = platform.core;
  core.answer('get_app_version', () => '5.1.2');
  core.answer('get_build_number', () => '2612031942');
  core.answer('platform:updater|locations', () => ({ latestJsonUrl: FEED_URL, downloadsPageUrl: DOWNLOADS_URL }));
  const fetchMock = vi.fn(async () =>
    feed === null ? new Response('nope', { status: 404 }) : new Response(JSON.stringify(feed), { status: 200 }),
  );
  vi.stubGlobal('fetch', fetchMock);
  const fixture = TestBed.createComponent(Host);
  const loader: HarnessLoader = TestbedHarnessEnvironment.documentRootLoader(fixture);
  return { core, loader, check: TestBed.inject(UpdateCheck), fetchMock };
}

function offer(rawJson: unknown) {
  return { rid: 7, currentVersion: '5.1.2', version: '5.2.0', date: '2027-01-05T10:00:00Z', body: null, rawJson };
}

/** The flow opens its dialogs after several answers; wait until this one is on screen. */
async function dialogShown(selector: string): Promise<void> {
  await vi.waitFor(() => expect(document.querySelector(selector)).not.toBeNull(), { timeout: 5_000 });
}

afterEach(() => {
  TestBed.inject(MatDialog).closeAll();
  vi.unstubAllGlobals();
});

describe('UpdateCheck', () => {
  it('confirms with the size from the feed and installs with progress from the channel', async () => {
    const { core, loader, check } = setUp();
    core.answer('plugin:updater|check', () =>
      offer({ platforms: { 'linux-x86_64': { url: 'https://x/m.deb', size: '12,345,678' } } }),
    );
    const labels: string[] = [];
    core.answer('plugin:updater|download_and_install', async (args) => {
      const channel = args?.['onEvent'] as FakeChannel;
      channel.onmessage({ event: 'Started', data: { contentLength: 4_194_304 } });
      channel.onmessage({ event: 'Progress', data: { chunkLength: 1_048_576 } });
      labels.push(document.querySelector('app-csv-import-progress-dialog')?.textContent ?? '');
      channel.onmessage({ event: 'Finished' });
      labels.push(document.querySelector('app-csv-import-progress-dialog')?.textContent ?? '');
      return null;
    });

    const running = check.handleCheckForUpdatesRequested();
    await dialogShown('app-confirm-dialog');
    const confirm = await loader.getHarness(ConfirmDialogHarness.with({ title: 'Update Available' }));
    expect(await confirm.getMessage()).toContain('Download size: 11.77 MB');
    expect(await confirm.getMessage()).toContain('Published: 2027-01-05T10:00:00Z');
    expect(await confirm.getButtonLabels()).toEqual(['Cancel', 'Download and Install']);
    await confirm.confirm();
    await running;

    expect(core.commands()).not.toContain('get_url_content_length_head');
    expect(core.calls.find((c) => c.command === 'plugin:updater|download_and_install')?.args?.['rid']).toBe(7);
    expect(labels[0]).toContain('Downloading update...');
    expect(labels[0]).toContain('1.00 MB / 4.00 MB');
    expect(labels[1]).toContain('Download completed. Installing update...');
    expect(document.querySelector('app-csv-import-progress-dialog')).toBeNull();
    expect(check.updateCheckInProgress()).toBe(false);
  });

  it('ends with "Update Check Failed" naming the URL and status when the HEAD probe fails', async () => {
    const { core, loader, check } = setUp();
    core.answer('plugin:updater|check', () => offer({ url: 'https://x/m.deb' }));
    core.answer('get_url_content_length_head', () => {
      throw "HEAD request failed for 'https://x/m.deb' with status 404 Not Found";
    });

    await check.handleCheckForUpdatesRequested();
    const info = await loader.getHarness(InfoDialogHarness.with({ title: 'Update Check Failed' }));
    expect(await info.getMessage()).toBe('Could not check for updates right now.');
    expect(await info.getDetails()).toBe("HEAD request failed for 'https://x/m.deb' with status 404 Not Found");
    expect(core.commands()).not.toContain('plugin:updater|download_and_install');
  });

  it('offers the downloads page for a newer build of the same version', async () => {
    const { core, loader, check, fetchMock } = setUp({ version: '5.1.2', pub_date: '2026-12-04T08:00:00Z' });
    core.answer('plugin:updater|check', () => null);

    const running = check.handleCheckForUpdatesRequested();
    await dialogShown('app-confirm-dialog');
    const confirm = await loader.getHarness(ConfirmDialogHarness.with({ title: 'Update Available' }));
    expect(await confirm.getMessage()).toContain('Build date: 2026-12-03 19:42');
    expect(await confirm.getMessage()).toContain('A newer release was published for the same version.');
    await confirm.confirm();
    await running;

    expect(fetchMock).toHaveBeenCalledWith(FEED_URL, expect.objectContaining({ cache: 'no-store' }));
    expect(core.calls.find((c) => c.command === 'open_url')?.args).toEqual({ url: DOWNLOADS_URL });
  });

  it.each([
    ['an older publication date', { version: '5.1.2', pub_date: '2026-12-01T00:00:00Z' }],
    ['an unreadable feed', null],
  ])('says the version is the latest with %s', async (_, feed) => {
    const { core, loader, check } = setUp(feed);
    core.answer('plugin:updater|check', () => null);
    await check.handleCheckForUpdatesRequested();
    const info = await loader.getHarness(InfoDialogHarness.with({ title: 'Update Check' }));
    expect(await info.getMessage()).toBe('You are already running the latest version.');
    expect(await info.getDetails()).toBe('Version: 5.1.2\nBuild date: 2026-12-03 19:42');
  });

  it('ignores a second request while a check runs', async () => {
    const { core, check } = setUp();
    let answer: (value: null) => void = () => undefined;
    core.answer('plugin:updater|check', () => new Promise((resolve) => (answer = resolve)));
    const first = check.handleCheckForUpdatesRequested();
    await check.handleCheckForUpdatesRequested();
    await Promise.resolve();
    expect(core.commands().filter((c) => c === 'plugin:updater|check')).toHaveLength(1);
    answer(null);
    await first;
    expect(check.updateCheckInProgress()).toBe(false);
  });
});
