/**
 * A small web service on 127.0.0.1 for the retrieval screens: a quote page, a history feed, a
 * statistics page, and a failing route; it counts the requests of each path.
 *
 *   const web = await startFakeWeb();
 *   web.url('/quote/{symbol}'); web.hits('/quote/ACME');
 *   await web.close();
 */
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';

export interface FakeWeb {
  origin: string;
  url(path: string): string;
  hits(path: string): number;
  close(): Promise<void>;
}

const noon = (day: string) => Math.floor(Date.parse(`${day}T12:00:00Z`) / 1000);

/** Fri 2 Jan to Tue 6 Jan 2026, one row a day, a weekend in the middle. */
export const HISTORY_DAYS = ['2026-01-02', '2026-01-03', '2026-01-04', '2026-01-05', '2026-01-06'];
export const HISTORY_CLOSES = [101.5, 102, 103, 104.25, 105];

export function quotePage(symbol: string): string {
  return `<!doctype html><html><head><title>${symbol}</title></head><body>
  <div class="quote" id="q-main"><h1>${symbol} Corp</h1>
    <span class="price">Price: 1,234.50 USD</span>
    <span class="open">Open 1,200.00</span>
    <img src="x" onerror="document.title='pwned'">
  </div></body></html>`;
}

export function statisticsPage(): string {
  return `<!doctype html><html><body><h2>Key statistics</h2>
  <table id="key-stats">
    <tr><td>Market Cap</td><td>2.5T</td></tr>
    <tr><td>Trailing P/E</td><td>31.2</td></tr>
    <tr><td>Forward P/E</td><td>28.4</td></tr>
    <tr><td>Beta (5Y Monthly)</td><td>1.25</td></tr>
    <tr><td>Dividend Yield</td><td>0.45%</td></tr>
  </table>
  <p class="note">Beta measures volatility; a beta above 1 moves more than the market. BETA!</p>
  </body></html>`;
}

function history(): string {
  return JSON.stringify({ t: HISTORY_DAYS.map(noon), c: HISTORY_CLOSES, o: HISTORY_CLOSES.map((c) => c - 1) });
}

/** A feed some of whose rows cannot be read: a missing date, a price "abc", a missing price. */
function historyWithGaps(): string {
  return JSON.stringify({
    t: [noon('2026-01-05'), null, noon('2026-01-06'), noon('2026-01-07')],
    c: [10, 11, 'abc', null],
  });
}

export async function startFakeWeb(): Promise<FakeWeb> {
  const counts = new Map<string, number>();
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
    counts.set(path, (counts.get(path) ?? 0) + 1);
    const send = (status: number, type: string, body: string) => {
      res.writeHead(status, { 'content-type': `${type}; charset=utf-8` });
      res.end(body);
    };
    if (path.startsWith('/quote/')) {
      send(200, 'text/html', quotePage(decodeURIComponent(path.slice('/quote/'.length))));
    } else if (path.startsWith('/history-gaps/')) {
      send(200, 'application/json', historyWithGaps());
    } else if (path.startsWith('/history/')) {
      send(200, 'application/json', history());
    } else if (path.startsWith('/stats/')) {
      send(200, 'text/html', statisticsPage());
    } else {
      send(500, 'text/plain', 'broken');
    }
  });
  await new Promise<void>((ready) => server.listen(0, '127.0.0.1', ready));
  const address = server.address();
  const origin = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  return {
    origin,
    url: (path) => `${origin}${path}`,
    hits: (path) => counts.get(path) ?? 0,
    close: () => new Promise((done) => server.close(() => done())),
  };
}
