import type { Root } from '../state/root';

/**
 * The window's close button. With close to tray the back end hides the window itself; otherwise
 * the page quits, after asking when something is unsaved (an open record is first kept as an
 * unfinished record, and the question says so only once it was). A page that is already quitting
 * is not asked again.
 */
export function handleCloseRequest(root: Root): Promise<void> {
  if (root.isQuitting() || root.store.get().preferences.closeToTray) return Promise.resolve();
  return root.confirmUnsaved('closing', { confirmText: '关闭', tone: 'danger' }, () => root.quitApp());
}

export function installCloseHandling(root: Root): () => void {
  return root.subscribeEvent('tessaryn://close-requested', () => void handleCloseRequest(root));
}
