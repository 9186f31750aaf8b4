import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { configDefaults, defineConfig } from 'vitest/config';
import { builtPageProblems, bundleFileProblems } from './pageCheck.ts';

// Fails the build when the output holds something the desktop shell refuses to serve.
function shellPageGuard(): Plugin {
  return {
    name: 'tessaryn-shell-page-guard',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const problems = bundleFileProblems(Object.keys(bundle));
      const page = bundle['index.html'];
      if (!page || page.type !== 'asset') problems.push('index.html missing from the bundle');
      else problems.push(...builtPageProblems(String(page.source)));
      if (problems.length > 0) this.error(`page not servable by the shell: ${problems.join('; ')}`);
    },
  };
}

const isolatedTestFiles = ['src/workspace/WorkspaceShell.test.tsx'];

export default defineConfig({
  base: './',
  plugins: [react(), shellPageGuard()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/testSetup.ts'],
    // A zone away from UTC so local-time formatting is really exercised.
    env: { TZ: 'Asia/Shanghai' },
    restoreMocks: true,
    // Only there so that a hung test cannot stall the run; rendering tests on a busy machine
    // take longer than the 5 s default.
    testTimeout: 30_000,
    // One worker per core the run may use: the default keeps a core back, which leaves a
    // two-core machine a single worker.
    maxWorkers: '100%',
    // Setting up a fresh page environment for every file costs more than most files' tests, so
    // files share one per worker. Files that replace a module with `vi.mock` must keep their own:
    // a module another file has already loaded would stay the real one.
    projects: [
      { extends: true, test: { name: 'shared', exclude: [...configDefaults.exclude, ...isolatedTestFiles], isolate: false } },
      { extends: true, test: { name: 'isolated', include: isolatedTestFiles } },
    ],
  },
});
