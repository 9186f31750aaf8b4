import { defineConfig } from 'vitest/config';

// Tests only: the extension itself is built by build.mjs, one bundle per script.
export default defineConfig({
  test: {
    include: ['test/**/*.test.ts'],
    restoreMocks: true,
  },
});
