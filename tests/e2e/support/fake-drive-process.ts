/**
 * The C++ fake Drive (build/tests/support/fake_drive_server) as a child process: the full
 * files and upload API, so the real executable can publish to it. The test reads and adds
 * files through one-line JSON commands.
 *
 *   const drive = await startFakeDrive(buildDir, ACCESS_TOKEN);
 *   test.use({ appEnv: { ...google.env(), ...drive.env() } });
 *   const manifest = await drive.get('m1');
 */
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';

export interface FakeDriveFileInfo {
  id: string;
  name: string;
  mimeType: string;
  parents: string[];
  size: number;
  content?: string;
}

export interface FakeDriveProcess {
  env(): Record<string, string>;
  get(id: string): Promise<FakeDriveFileInfo | null>;
  /** Requests of this method whose path starts with `prefix` wait until `release`. */
  hold(method: string, prefix: string): Promise<void>;
  release(): Promise<void>;
  add(file: { id: string; name: string; mimeType?: string; parents: string[]; content: string }): Promise<string>;
  close(): Promise<void>;
}

export async function startFakeDrive(buildDir: string, token: string): Promise<FakeDriveProcess> {
  const child = spawn(join(buildDir, 'tests/support/fake_drive_server'), [token], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const waiting: ((line: string) => void)[] = [];
  const early: string[] = [];
  lines.on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line);
    else early.push(line);
  });
  const nextLine = () =>
    new Promise<string>((resolve, reject) => {
      const queued = early.shift();
      if (queued !== undefined) return resolve(queued);
      const timer = setTimeout(() => reject(new Error('fake Drive did not answer within 10 s')), 10_000);
      waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  const endpoints = JSON.parse(await nextLine()) as { files: string; upload: string };
  // One command at a time: each answer is the next line.
  let chain = Promise.resolve();
  const ask = <T>(command: unknown) => {
    const answer = chain.then(async () => {
      child.stdin.write(`${JSON.stringify(command)}\n`);
      return JSON.parse(await nextLine()) as T;
    });
    chain = answer.then(
      () => undefined,
      () => undefined,
    );
    return answer;
  };
  return {
    env: () => ({
      MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT: endpoints.files,
      MORROWDESK_GOOGLE_DRIVE_UPLOAD_ENDPOINT: endpoints.upload,
    }),
    get: (id) => ask<FakeDriveFileInfo | null>({ op: 'get', id }),
    hold: async (method, prefix) => void (await ask({ op: 'hold', method, prefix })),
    release: async () => void (await ask({ op: 'release' })),
    add: async (file) => (await ask<{ id: string }>({ op: 'add', file })).id,
    close: () =>
      new Promise<void>((done) => {
        child.once('exit', () => done());
        child.stdin.end();
      }),
  };
}
