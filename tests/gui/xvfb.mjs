// A private Xvfb for the GUI tests: a display number of its own (-displayfd), so parallel runs
// never collide, and no TCP listener.
import { spawn } from 'node:child_process';

/** Starts Xvfb with `args` before its defaults; answers { display, server } once it serves. */
export async function startXvfb(env, args = []) {
  const server = spawn('Xvfb', ['-displayfd', '3', ...args, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    env,
  });
  const display = await new Promise((resolveDisplay, reject) => {
    let text = '';
    server.stdio[3].on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolveDisplay(`:${text.trim()}`);
    });
    server.on('exit', () => reject(new Error('Xvfb ended early')));
  });
  return { display, server };
}
