import type { FileAccessBlockedPayload } from '../../../core/records/front-records';
import { FileAccessBlockController, FileAccessDialogHandle, fileAccessTitle } from './file-access-blocked-logic';

const blocked = (attempt: number, path = '/p/a.mwdb'): FileAccessBlockedPayload => ({
  operation: 'read portfolio file',
  path,
  attempt,
  maxAttempts: 6,
  nextRetryMs: 200,
});

function setUp() {
  const opened: FileAccessBlockedPayload[] = [];
  const updates: FileAccessBlockedPayload[] = [];
  let closes = 0;
  let cancels = 0;
  let cancelFromDialog: () => void = () => undefined;
  const controller = new FileAccessBlockController(
    (state, cancel): FileAccessDialogHandle => {
      opened.push(state);
      cancelFromDialog = cancel;
      return { update: (next) => updates.push(next), close: () => closes++ };
    },
    () => cancels++,
  );
  return {
    controller,
    opened,
    updates,
    closes: () => closes,
    cancels: () => cancels,
    pressCancel: () => cancelFromDialog(),
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('FileAccessBlockController', () => {
  it('shows nothing for a wait cleared within the grace period', () => {
    const t = setUp();
    t.controller.onBlocked(blocked(1));
    vi.advanceTimersByTime(900);
    t.controller.onCleared();
    vi.advanceTimersByTime(5000);
    expect(t.opened).toEqual([]);
  });

  it('opens at 1000 ms with the latest payload and updates it in place', () => {
    const t = setUp();
    t.controller.onBlocked(blocked(1));
    vi.advanceTimersByTime(600);
    t.controller.onBlocked(blocked(2));
    vi.advanceTimersByTime(399);
    expect(t.opened).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(t.opened).toEqual([blocked(2)]);
    t.controller.onBlocked(blocked(3, '/p/b.mwdb'));
    expect(t.updates).toEqual([blocked(3, '/p/b.mwdb')]);
    expect(t.opened).toHaveLength(1);
  });

  it('Cancel calls the command once and closes at once; a later Blocked starts a new grace period', () => {
    const t = setUp();
    t.controller.onBlocked(blocked(1));
    vi.advanceTimersByTime(1000);
    t.pressCancel();
    expect(t.cancels()).toBe(1);
    expect(t.closes()).toBe(1);
    expect(t.controller.isDialogOpen).toBe(false);
    t.controller.onCleared();
    expect(t.closes()).toBe(1);

    t.controller.onBlocked(blocked(1));
    vi.advanceTimersByTime(999);
    expect(t.opened).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(t.opened).toHaveLength(2);
  });
});

it.each([
  ['save portfolio file', 'Saving portfolio\u2026'],
  ['Create Folder', 'Saving portfolio\u2026'],
  ['compact', 'Saving portfolio\u2026'],
  ['read portfolio file', 'Opening portfolio\u2026'],
  ['replace working copy', 'Opening portfolio\u2026'],
  ['open portfolio file', 'Opening portfolio\u2026'],
])('title for %s', (operation, title) => {
  expect(fileAccessTitle(operation)).toBe(title);
});
