// Sync while locked: on the unlock screen the vault file is brought up to the server's newer copy
// without opening it, every 15 s, 800 ms after the screen appears and on focus and network-online,
// skipped while the page is hidden. Silent, except for a file that was replaced.
import type { Root } from '../state/root';
import { text } from '../state/vaultView';
import { startPollLoop, type PollLoop } from './pollLoop';
import { AUTOMATIC_SYNC_MS, FIRST_AUTOMATIC_SYNC_MS } from './automaticSync';

export function startLockedSync(root: Root, target: { vaultPath: string; backupDir: string }): PollLoop {
  return startPollLoop({
    everyMs: AUTOMATIC_SYNC_MS,
    firstAfterMs: FIRST_AUTOMATIC_SYNC_MS,
    windowEvents: ['focus', 'online'],
    skipWhileHidden: true,
    run: async (alive) => {
      const answer = await root.invoke('server_sync_locked_fast_forward', target);
      if (alive() && answer?.status === 'downloaded') root.setStatus(text(answer.message));
    },
  });
}
