import { CHANGE_MAX_WAIT_MS, CHANGE_QUIET_MS, OtherPageChanges } from './other-page-changes';

const OWN = 'tab-own';

function setUp() {
  let hidden = false;
  const reloads: number[] = [];
  let finish: (() => void) | null = null;
  let holdReloads = false;
  const changes: OtherPageChanges = new OtherPageChanges({
    ownPage: OWN,
    mustWait: () => hidden,
    reload: () => {
      // As AppStartup's reload does.
      changes.reloadBegins();
      reloads.push(Date.now());
      return holdReloads ? new Promise<void>((done) => (finish = done)) : Promise.resolve();
    },
  });
  return {
    changes,
    reloads,
    setHidden: (value: boolean) => (hidden = value),
    holdReloads: () => (holdReloads = true),
    finishReload: () => {
      holdReloads = false;
      finish?.();
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('OtherPageChanges', () => {
  it.each([
    ['a change made in another page', 'tab-other', 1],
    ['a change made by no page (command line, background job)', '', 1],
    ['a change made in this page', OWN, 0],
  ])('%s: %i reload', async (_, page, expected) => {
    const { changes, reloads } = setUp();
    changes.told({ revision: 1, page });
    await vi.advanceTimersByTimeAsync(CHANGE_QUIET_MS);
    expect(reloads).toHaveLength(expected);
  });

  it('a burst of changes gives one reload after it, a long run one reload per longest wait', async () => {
    const { changes, reloads } = setUp();
    for (let revision = 1; revision <= 20; revision += 1) {
      changes.told({ revision, page: 'tab-other' });
      await vi.advanceTimersByTimeAsync(CHANGE_QUIET_MS / 3);
    }
    expect(reloads).toEqual([]);
    await vi.advanceTimersByTimeAsync(CHANGE_QUIET_MS);
    expect(reloads).toHaveLength(1);

    // A change every 200 ms for 10 s (a quote update): the page still follows it.
    reloads.length = 0;
    for (let revision = 21; revision <= 70; revision += 1) {
      changes.told({ revision, page: 'tab-other' });
      await vi.advanceTimersByTimeAsync(200);
    }
    await vi.advanceTimersByTimeAsync(CHANGE_QUIET_MS);
    expect(reloads.length).toBeGreaterThanOrEqual(3);
    expect(reloads.length).toBeLessThanOrEqual(Math.ceil(10_000 / CHANGE_MAX_WAIT_MS) + 1);
  });

  it('a reload begun for another reason covers the changes told before it', async () => {
    const { changes, reloads } = setUp();
    changes.told({ revision: 4, page: 'tab-other' });
    changes.reloadBegins(); // View > Reload, a switch of the portfolio
    await vi.advanceTimersByTimeAsync(CHANGE_MAX_WAIT_MS);
    expect(reloads).toEqual([]);
    // An event that arrives late for a change already read changes nothing either.
    changes.told({ revision: 3, page: 'tab-other' });
    await vi.advanceTimersByTimeAsync(CHANGE_MAX_WAIT_MS);
    expect(reloads).toEqual([]);
    changes.told({ revision: 5, page: 'tab-other' });
    await vi.advanceTimersByTimeAsync(CHANGE_QUIET_MS);
    expect(reloads).toHaveLength(1);
  });

  it('a change told while its reload runs is read by one more reload after it', async () => {
    const { changes, reloads, holdReloads, finishReload } = setUp();
    holdReloads();
    changes.told({ revision: 1, page: 'tab-other' });
    await vi.advanceTimersByTimeAsync(CHANGE_QUIET_MS);
    expect(reloads).toHaveLength(1);
    changes.told({ revision: 2, page: 'tab-other' });
    changes.told({ revision: 3, page: 'tab-other' });
    await vi.advanceTimersByTimeAsync(CHANGE_MAX_WAIT_MS);
    expect(reloads).toHaveLength(1); // never two at once
    finishReload();
    await vi.advanceTimersByTimeAsync(CHANGE_QUIET_MS);
    expect(reloads).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(CHANGE_MAX_WAIT_MS);
    expect(reloads).toHaveLength(2);
  });

  it('a hidden (or starting) page reloads once when it is shown (or ready)', async () => {
    const { changes, reloads, setHidden } = setUp();
    setHidden(true);
    changes.told({ revision: 1, page: 'tab-other' });
    changes.told({ revision: 2, page: 'tab-other' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reloads).toEqual([]);
    setHidden(false);
    changes.resume();
    await vi.advanceTimersByTimeAsync(CHANGE_QUIET_MS);
    expect(reloads).toHaveLength(1);
    changes.resume();
    await vi.advanceTimersByTimeAsync(CHANGE_MAX_WAIT_MS);
    expect(reloads).toHaveLength(1);
  });

  it('after a break of the event stream it reloads once, as changes may have gone untold', async () => {
    const { changes, reloads } = setUp();
    changes.told({ revision: 1, page: OWN });
    changes.mayHaveMissed();
    await vi.advanceTimersByTimeAsync(CHANGE_QUIET_MS);
    expect(reloads).toHaveLength(1);
    // The revisions it read are covered: an event that arrives late for one of them is skipped.
    changes.told({ revision: 1, page: 'tab-other' });
    await vi.advanceTimersByTimeAsync(CHANGE_MAX_WAIT_MS);
    expect(reloads).toHaveLength(1);
  });

  it('reloads nothing once stopped', async () => {
    const { changes, reloads } = setUp();
    changes.told({ revision: 1, page: 'tab-other' });
    changes.stop();
    await vi.advanceTimersByTimeAsync(CHANGE_MAX_WAIT_MS);
    expect(reloads).toEqual([]);
  });
});
