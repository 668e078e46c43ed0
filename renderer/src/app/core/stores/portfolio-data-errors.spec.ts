import { TestBed } from '@angular/core/testing';
import { describeError, PortfolioDataErrorsService } from './portfolio-data-errors';

const A = { title: 'portfolio data', message: 'A' };
const B = { title: 'portfolio quotes', message: 'B' };

describe('PortfolioDataErrorsService', () => {
  let errors: PortfolioDataErrorsService;
  const shown = () => errors.current()?.message ?? null;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-01-01T00:00:00Z'));
    errors = TestBed.inject(PortfolioDataErrorsService);
  });

  afterEach(() => vi.useRealTimers());

  it('shows the first error with a null file path and queues the rest in order', () => {
    errors.report(A);
    errors.report(B);
    errors.report({ title: 'x', message: 'C', filePath: '/p/c.mwdb' });
    expect(errors.current()).toEqual({ title: 'portfolio data', message: 'A', filePath: null });
    errors.advance();
    expect(shown()).toBe('B');
    errors.advance();
    expect(errors.current()).toEqual({ title: 'x', message: 'C', filePath: '/p/c.mwdb' });
    errors.advance();
    expect(errors.current()).toBeNull();
  });

  it('drops A reported again while shown: A, B, A gives A then B', () => {
    errors.report(A);
    errors.report(B);
    errors.report(A);
    errors.advance();
    expect(shown()).toBe('B');
    errors.advance();
    expect(shown()).toBeNull();
  });

  it('drops the same error within 5000 ms even after it was dismissed; later it shows again', () => {
    errors.report(A);
    errors.advance();
    vi.advanceTimersByTime(4_999);
    errors.report(A);
    expect(shown()).toBeNull();
    vi.advanceTimersByTime(1);
    errors.report(A);
    expect(shown()).toBe('A');
  });

  it('after 5000 ms queues an error again only when it is neither shown nor queued', () => {
    errors.report(B);
    errors.report(A);
    vi.advanceTimersByTime(6_000);
    errors.report(A);
    errors.report(B);
    errors.advance();
    expect(shown()).toBe('A');
    errors.advance();
    expect(shown()).toBeNull();
  });

  it.each([
    [new Error('boom'), 'boom'],
    ['PORTFOLIO_FILE_BUSY: locked', 'PORTFOLIO_FILE_BUSY: locked'],
    [42, '42'],
  ])('describes %j as %j', (error, text) => {
    expect(describeError(error)).toBe(text);
  });
});
