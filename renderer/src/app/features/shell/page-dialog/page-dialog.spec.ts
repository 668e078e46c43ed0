import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { TestbedHarnessEnvironment } from '@angular/cdk/testing/testbed';
import { MatButtonHarness } from '@angular/material/button/testing';
import { MatDialogHarness } from '@angular/material/dialog/testing';
import { MatInputHarness } from '@angular/material/input/testing';
import { FakeBridge, FakeWebSocket, ok, settle } from '../../../../testing/fake-bridge';
import { resetDefaultEventHub } from '../../../platform/event-hub';
import { initialPath, PageDialogRequest, PageDialogs } from './page-dialog';

// The first dialog of a file compiles its components; on a loaded machine that alone can pass 5 s.
vi.setConfig({ testTimeout: 20_000 });

@Component({ template: '' })
class Host {}

describe('PageDialogs', () => {
  let bridge: FakeBridge;

  async function setUp() {
    FakeWebSocket.reset();
    vi.stubGlobal('WebSocket', FakeWebSocket);
    bridge = new FakeBridge({ 'platform:dialog|answer': () => ok(null) });
    vi.stubGlobal('fetch', bridge.fetch);
    const fixture = TestBed.createComponent(Host);
    const started = TestBed.inject(PageDialogs).start();
    FakeWebSocket.latest().open();
    await started;
    return { fixture, loader: TestbedHarnessEnvironment.documentRootLoader(fixture) };
  }

  function ask(request: PageDialogRequest) {
    FakeWebSocket.latest().receive({ event: 'platform:dialog', payload: request });
  }

  const answers = () => bridge.callsOf('platform:dialog|answer').map((c) => c.args);

  afterEach(() => {
    resetDefaultEventHub();
    vi.unstubAllGlobals();
  });

  it('answers a message box with the label of the chosen button', async () => {
    const { loader } = await setUp();
    ask({
      id: '7',
      kind: 'message',
      level: 'question',
      title: 'Save changes?',
      message: 'The portfolio has changed.',
      buttons: ['Yes', 'No', 'Cancel'],
    });
    const dialog = await loader.getHarness(MatDialogHarness);
    expect(await dialog.getTitleText()).toBe('Save changes?');
    expect(await dialog.getContentText()).toBe('The portfolio has changed.');

    await (await dialog.getHarness(MatButtonHarness.with({ text: 'No' }))).click();
    await settle();
    expect(answers()).toEqual([{ id: '7', answer: 'No' }]);
  });

  it('answers a save dialog with the typed path, and a cancelled one with null', async () => {
    const { loader } = await setUp();
    ask({
      id: '1',
      kind: 'save',
      title: 'Save portfolio',
      defaultFolder: '/home/u/Documents',
      defaultName: 'a.db',
      filters: [{ name: 'Portfolio', extensions: ['db'] }],
    });
    let dialog = await loader.getHarness(MatDialogHarness);
    const input = await dialog.getHarness(MatInputHarness);
    expect(await input.getValue()).toBe('/home/u/Documents/a.db');
    await input.setValue(' /tmp/b.db ');
    await (await dialog.getHarness(MatButtonHarness.with({ text: 'Save' }))).click();
    await settle();

    ask({ id: '2', kind: 'open', title: 'Open', defaultFolder: '', defaultName: '', filters: [] });
    dialog = await loader.getHarness(MatDialogHarness);
    expect(await (await dialog.getHarness(MatButtonHarness.with({ text: 'Open' }))).isDisabled()).toBe(true);
    await dialog.close();
    await settle();

    expect(answers()).toEqual([
      { id: '1', answer: '/tmp/b.db' },
      { id: '2', answer: null },
    ]);
  });
});

describe('initialPath', () => {
  it.each([
    ['/home/u', 'a.db', '/home/u/a.db'],
    ['/home/u/', 'a.db', '/home/u/a.db'],
    ['', 'a.db', 'a.db'],
    ['/home/u', '', '/home/u/'],
    ['', '', ''],
  ])('(%s, %s) → %s', (folder, name, expected) => {
    expect(initialPath(folder, name)).toBe(expected);
  });
});
