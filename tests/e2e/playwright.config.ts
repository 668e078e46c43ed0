// Browser tests of the real executable in browser-host mode, driving Debian's chromium.
// ctest runs `npx playwright test` here with MORROWDESK_EXE and MORROWDESK_BUILD_DIR set.
import { defineConfig } from '@playwright/test';
import { join } from 'node:path';

const buildDir = process.env.MORROWDESK_BUILD_DIR ?? join(import.meta.dirname, '../../build');

export default defineConfig({
  testDir: './specs',
  outputDir: join(buildDir, 'e2e-results'),
  // Each spec starts its own executable with its own folders; two at a time share the machine.
  workers: 2,
  fullyParallel: false,
  retries: 0,
  forbidOnly: true,
  timeout: 60_000,
  expect: { timeout: 15_000 },
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    launchOptions: {
      executablePath: process.env.MORROWDESK_E2E_CHROMIUM ?? '/usr/bin/chromium',
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
    viewport: { width: 1280, height: 800 },
    actionTimeout: 15_000,
    navigationTimeout: 30_000,
    trace: 'retain-on-failure',
    screenshot: 'only-on-failure',
  },
});
