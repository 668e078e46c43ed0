import { TestBed } from '@angular/core/testing';
import { MatDialog } from '@angular/material/dialog';
import { eventually } from '../../../testing/deferred';
import { FakePlatform } from '../../../testing/fake-platform';
import { DriveUploadFlow, DriveUploadHooks } from './drive-upload-flow';

vi.setConfig({ testTimeout: 20_000 });

function setUp(linked = false) {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({ providers: [platform.provider()] });
  const hooks: DriveUploadHooks & { refreshHeader: ReturnType<typeof vi.fn> } = {
    portfolioName: () => 'Family',
    driveLinked: () => linked,
    quotesUpdating: () => false,
    refreshHeader: vi.fn(async () => undefined),
  };
  platform.core.answer('drive_connection_status', () => ({ sub: 's', email: 'me@example.test' }));
  return { platform, core: platform.core, flow: TestBed.inject(DriveUploadFlow), hooks };
}

// The newest dialog of a kind: a closed one may still be leaving the page.
const last = (selector: string) => [...document.querySelectorAll(selector)].pop() ?? null;
const text = (selector: string) => last(selector)?.textContent ?? '';
const button = (selector: string, label: string) =>
  [...(last(selector)?.querySelectorAll('button') ?? [])].find((b) => b.textContent?.includes(label)) as
    | HTMLButtonElement
    | undefined;

async function until(check: () => void): Promise<void> {
  await eventually(async () => {
    TestBed.tick();
    check();
  });
}

const head = (id: string, revision: number) => ({
  manifestFileId: id,
  revision,
  name: `database-revision-00000${revision}-${id}.json`,
  modifiedTime: null,
});

afterEach(() => TestBed.inject(MatDialog).closeAll());

describe('DriveUploadFlow', () => {
  it('enables Upload and link only with an account, the box ticked and a valid name', async () => {
    const { core, flow, hooks } = setUp();
    let release!: () => void;
    core.answer(
      'drive_connection_status',
      () => new Promise((done) => (release = () => done({ sub: 's', email: null }))),
    );
    core.answer('save_and_link_to_google_drive', () => ({ status: 'synced', link: {} }));
    const done = flow.saveAndLinkToDrive(hooks);
    await until(() => expect(text('app-drive-save-dialog')).toContain('Checking Google account'));
    const upload = () => button('app-drive-save-dialog', 'Upload and link')!;
    const box = last('app-drive-save-dialog')?.querySelector('input[type="checkbox"]') as HTMLInputElement;
    box.click();
    await until(() => expect(upload().disabled).toBe(true));
    release();
    await until(() => expect(text('app-drive-save-dialog')).toContain('Google account connected'));
    expect(upload().disabled).toBe(false);
    const input = last('app-drive-save-dialog')?.querySelector('input[matinput]') as HTMLInputElement;
    for (const bad of ['..', 'a\\b', '\u20ac'.repeat(61)]) {
      input.value = bad;
      input.dispatchEvent(new Event('input'));
      await until(() => expect(upload().disabled).toBe(true));
    }
    input.value = ' Name.MWDB ';
    input.dispatchEvent(new Event('input'));
    await until(() => expect(upload().disabled).toBe(false));
    upload().click();
    await until(() => expect(text('app-confirm-dialog')).toContain('Portfolio uploaded to cloud'));
    await done;
    expect(core.calls.find((c) => c.command === 'save_and_link_to_google_drive')?.args).toMatchObject({ name: 'Name' });
    expect(flow.lastDriveSaveName).toBe('Name');
    expect(flow.savingToDrive()).toBe(false);
  });

  it('loops through the conflict dialog with the new heads, and a cancel in sync does not refresh', async () => {
    const { core, flow, hooks } = setUp(true);
    const answers = [
      { status: 'conflict', localRevision: 1, heads: [head('m2', 2)] },
      { status: 'conflict', localRevision: 1, heads: [head('m3', 3), head('m4', 3)] },
    ];
    core.answer('sync_drive_portfolio', () => answers.shift());
    const done = flow.syncDrivePortfolio(hooks);
    await until(() => expect(text('app-drive-sync-conflict-dialog')).toContain('m2'));
    button('app-drive-sync-conflict-dialog', 'Upload This Copy')!.click();
    await until(() => expect(text('app-drive-sync-conflict-dialog')).toContain('m4'));
    expect(text('app-drive-sync-conflict-dialog')).not.toContain('m2');
    button('app-drive-sync-conflict-dialog', 'Cancel')!.click();
    await done;
    const syncs = core.calls.filter((c) => c.command === 'sync_drive_portfolio');
    expect(syncs.map((c) => c.args?.['resolution'])).toEqual([null, 'overwriteCloud']);
    expect(syncs[0].args?.['operationId']).toBe(syncs[1].args?.['operationId']);
    expect(hooks.refreshHeader).not.toHaveBeenCalled();
    expect(flow.savingToDrive()).toBe(false);
  });

  it('a cancelled conflict in save and link refreshes the header; Use Google Drive Copy opens the head', async () => {
    const { core, flow, hooks } = setUp();
    core.answer('save_and_link_to_google_drive', () => ({
      status: 'conflict',
      localRevision: 1,
      heads: [head('m2', 2)],
    }));
    const start = async () => {
      const done = flow.saveAndLinkToDrive(hooks);
      await until(() => expect(button('app-drive-save-dialog', 'Upload and link')).toBeDefined());
      (last('app-drive-save-dialog')?.querySelector('input[type="checkbox"]') as HTMLInputElement).click();
      await until(() => expect(button('app-drive-save-dialog', 'Upload and link')!.disabled).toBe(false));
      button('app-drive-save-dialog', 'Upload and link')!.click();
      await until(() => expect(text('app-drive-sync-conflict-dialog')).toContain('m2'));
      return { done };
    };
    let { done } = await start();
    button('app-drive-sync-conflict-dialog', 'Cancel')!.click();
    await done;
    expect(hooks.refreshHeader).toHaveBeenCalledTimes(1);

    ({ done } = await start());
    button('app-drive-sync-conflict-dialog', 'Use Google Drive Copy')!.click();
    await until(() => expect(text('app-confirm-dialog')).toContain('Cloud portfolio opened'));
    await done;
    expect(core.calls.find((c) => c.command === 'open_drive_managed_portfolio')?.args).toMatchObject({
      manifestFileId: 'm2',
      replaceLinkedLocal: true,
    });
  });

  it('progress follows only its own operation; a failure names the flow', async () => {
    const { core, flow, hooks, platform } = setUp(true);
    let finish!: (v: unknown) => void;
    core.answer('sync_drive_portfolio', () => new Promise((done) => (finish = done)));
    const done = flow.syncDrivePortfolio(hooks);
    await until(() => expect(text('app-csv-import-progress-dialog')).toContain('Checking cloud revisions'));
    await until(() => expect(platform.events.listenerCount('drive:transfer-progress')).toBe(1));
    await until(() => expect(core.commands()).toContain('sync_drive_portfolio'));
    const operationId = String(core.calls.find((c) => c.command === 'sync_drive_portfolio')?.args?.['operationId']);
    const event = { direction: 'upload', phase: 'uploading', message: 'Uploading portfolio snapshot' };
    platform.events.emit('drive:transfer-progress', {
      ...event,
      operationId: 'other',
      transferredBytes: 1,
      totalBytes: 2,
    });
    await until(() => expect(text('app-csv-import-progress-dialog')).toContain('Checking cloud revisions'));
    platform.events.emit('drive:transfer-progress', {
      ...event,
      operationId,
      transferredBytes: 1048576,
      totalBytes: 2495610,
    });
    await until(() => expect(text('app-csv-import-progress-dialog')).toContain('1.00 MB / 2.38 MB'));
    finish(Promise.reject(new Error('Google Drive token refresh failed: invalid_grant')));
    await done;
    await until(() => expect(text('app-info-dialog')).toContain('Cloud Sync Failed'));
    expect(text('app-info-dialog')).toContain('Reconnect Google Account');
    expect(document.querySelector('app-csv-import-progress-dialog')).toBeNull();
    expect(platform.events.listenerCount('drive:transfer-progress')).toBe(0);
  });
});
