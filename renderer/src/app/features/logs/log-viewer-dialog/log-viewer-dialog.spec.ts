import { TestBed } from '@angular/core/testing';
import { MatDialogRef } from '@angular/material/dialog';
import { FakePlatform } from '../../../../testing/fake-platform';
import { LOG_POLL_INTERVAL_MS, LogViewerDialog } from './log-viewer-dialog';

// The first dialog of a file compiles its components; on a loaded machine that alone can pass 5 s.
vi.setConfig({ testTimeout: 20_000 });

async function setUp(read: () => string) {
  const platform = new FakePlatform();
  TestBed.configureTestingModule({
    providers: [platform.provider(), { provide: MatDialogRef, useValue: { close: () => undefined } }],
  });
  platform.core.answer('read_log_content', read);
  const fixture = TestBed.createComponent(LogViewerDialog);
  fixture.detectChanges();
  const area = (fixture.nativeElement as HTMLElement).querySelector<HTMLTextAreaElement>('.log-area')!;
  return { fixture, area, core: platform.core };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('LogViewerDialog', () => {
  it('polls every 2 s, also after a failed first read, and shows the file once it exists', async () => {
    let content: string | Error = new Error('failed to read log file: denied');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { area, core, fixture } = await setUp(() => {
      if (content instanceof Error) {
        throw content;
      }
      return content;
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(area.value).toBe('(No logs available)');
    content = 'line 1\n';
    await vi.advanceTimersByTimeAsync(LOG_POLL_INTERVAL_MS);
    expect(area.value).toBe('line 1\n');
    expect(core.commands().filter((c) => c === 'read_log_content')).toHaveLength(2);
    fixture.destroy();
    await vi.advanceTimersByTimeAsync(10 * LOG_POLL_INTERVAL_MS);
    expect(core.commands().filter((c) => c === 'read_log_content')).toHaveLength(2);
  });

  it('keeps the scroll position while the text is unchanged and follows new lines', async () => {
    let content = 'a\nb\n';
    const { area } = await setUp(() => content);
    await vi.advanceTimersByTimeAsync(0);
    area.scrollTop = 1;
    Object.defineProperty(area, 'scrollHeight', { configurable: true, value: 500 });
    await vi.advanceTimersByTimeAsync(LOG_POLL_INTERVAL_MS);
    expect(area.scrollTop).toBe(1);
    content = 'a\nb\nc\n';
    await vi.advanceTimersByTimeAsync(LOG_POLL_INTERVAL_MS);
    expect(area.value).toBe('a\nb\nc\n');
    expect(area.scrollTop).toBe(500);
  });

  it('tells the user when no program could open the log file', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { fixture, core } = await setUp(() => '');
    const failure = "failed to open log file: xdg-open: no method available for opening '/s/Morrowdesk.log'";
    core.answer('show_log_file', () => {
      throw failure;
    });
    const button = [...(fixture.nativeElement as HTMLElement).querySelectorAll('button')].find(
      (b) => b.textContent?.trim() === 'Show Log File',
    )!;
    button.click();
    await vi.advanceTimersByTimeAsync(0);
    const shown = document.querySelector('app-info-dialog')?.textContent ?? '';
    expect(shown).toContain('Show Log File Failed');
    expect(shown).toContain(failure);
  });
});
