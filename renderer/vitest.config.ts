// Options the Angular test builder passes on to Vitest. The machines that run the suite are
// shared with parallel builds, so a component's first compile can take seconds: the time
// limit of one test allows for that without letting a hung test run on.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
