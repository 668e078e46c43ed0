/**
 * Google's token endpoint and a small in-memory Drive on 127.0.0.1 for browser tests: the My
 * Drive listing, folder listings (with the application-folder query), file metadata and content.
 *
 *   const google = await startFakeGoogle();
 *   google.add({ id: 'f1', name: 'Depot.mwdb', parents: ['root'], content });
 *   test.use({ appEnv: google.env() });
 */
import { createHash } from 'node:crypto';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';

export interface FakeFile {
  id: string;
  name: string;
  mimeType?: string;
  parents: string[];
  content?: Buffer;
  createdTime?: string;
  canDownload?: boolean;
}

export const FOLDER = 'application/vnd.google-apps.folder';
export const ACCESS_TOKEN = 'e2e-access-token';

export interface FakeGoogle {
  url: string;
  add(file: FakeFile): void;
  env(): Record<string, string>;
  /** Content requests for this id wait until `release` is called. */
  hold(id: string): void;
  release(id: string): void;
  /** The next token refreshes answer invalid_grant. */
  rejectRefresh: boolean;
  requests: string[];
  close(): Promise<void>;
}

function sha256(data: Buffer): string {
  return createHash('sha256').update(data).digest('hex');
}

export async function startFakeGoogle(): Promise<FakeGoogle> {
  const files = new Map<string, FakeFile>();
  const held = new Map<string, (() => void)[]>();
  const holding = new Set<string>();
  const json = (res: ServerResponse, status: number, body: unknown) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const metadata = (f: FakeFile) => ({
    id: f.id,
    name: f.name,
    mimeType: f.mimeType ?? 'application/octet-stream',
    ...(f.content ? { size: String(f.content.length), sha256Checksum: sha256(f.content) } : {}),
    createdTime: f.createdTime ?? '2026-03-04T10:20:30.000Z',
    modifiedTime: f.createdTime ?? '2026-03-04T10:20:30.000Z',
    version: '1',
    parents: f.parents,
    capabilities: { canDownload: f.canDownload ?? true },
  });

  const fake: FakeGoogle = {
    url: '',
    rejectRefresh: false,
    requests: [],
    add: (file) => void files.set(file.id, file),
    env: () => ({
      MORROWDESK_GOOGLE_OAUTH_CLIENT_ID: 'e2e-client.apps.example.test',
      MORROWDESK_GOOGLE_TOKEN_ENDPOINT: `${fake.url}/token`,
      MORROWDESK_GOOGLE_REVOCATION_ENDPOINT: `${fake.url}/revoke`,
      MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT: `${fake.url}/drive/v3/files`,
    }),
    hold: (id) => void holding.add(id),
    release: (id) => {
      holding.delete(id);
      for (const go of held.get(id) ?? []) go();
      held.delete(id);
    },
    close: () => new Promise((done) => server.close(() => done())),
  };

  const handle = async (req: IncomingMessage, res: ServerResponse) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    fake.requests.push(`${req.method} ${url.pathname}${url.search}`);
    if (url.pathname === '/token') {
      if (fake.rejectRefresh) return json(res, 400, { error: 'invalid_grant', error_description: 'Token has been revoked.' });
      // A short life: every Drive request of the app asks for a fresh token.
      return json(res, 200, { access_token: ACCESS_TOKEN, expires_in: 61, token_type: 'Bearer' });
    }
    if (url.pathname === '/revoke') return json(res, 200, {});
    if (req.headers.authorization !== `Bearer ${ACCESS_TOKEN}`) return json(res, 401, { error: { message: 'Invalid Credentials' } });
    const prefix = '/drive/v3/files';
    if (url.pathname === prefix) {
      const q = url.searchParams.get('q') ?? '';
      const parent = /^'([^']+)' in parents/.exec(q)?.[1];
      let list = [...files.values()];
      if (q.includes("name = 'Morrowdesk'")) list = list.filter((f) => f.name === 'Morrowdesk' && f.parents.includes('root'));
      else if (parent) list = list.filter((f) => f.parents.includes(parent));
      else list = list.filter((f) => f.mimeType !== FOLDER);
      return json(res, 200, { files: list.map(metadata), incompleteSearch: false });
    }
    const id = decodeURIComponent(url.pathname.slice(prefix.length + 1));
    const file = files.get(id);
    if (!url.pathname.startsWith(prefix + '/') || !file) return json(res, 404, { error: { message: `File not found: ${id}.` } });
    if (url.searchParams.get('alt') === 'media') {
      if (holding.has(id)) await new Promise<void>((go) => held.set(id, [...(held.get(id) ?? []), go]));
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(file.content?.length ?? 0) });
      return res.end(file.content ?? Buffer.alloc(0));
    }
    return json(res, 200, metadata(file));
  };

  const server: Server = createServer((req, res) => void handle(req, res));
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', () => done()));
  const address = server.address();
  fake.url = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  return fake;
}

/** A configuration whose connected account's refresh token still waits in the legacy map. */
export function connectedAccountConfig(subject: string): Record<string, unknown> {
  const key = createHash('sha256').update(subject).digest('hex');
  return { googleDriveCredentials: { activeSubject: subject, refreshTokens: { [key]: 'e2e-refresh-token' } } };
}
