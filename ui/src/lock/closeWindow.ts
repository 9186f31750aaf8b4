import type { Root } from '../state/root';
import { anyDirty, unsavedChangesMessage } from '../state/unsaved';

/**
 * The window's close button. With close to tray the back end hides the window itself; otherwise
 * the page quits, after asking when something is unsaved. A page that is already quitting is
 * not asked again.
 */
export function handleCloseRequest(root: Root): void {
  if (root.isQuitting() || root.store.get().preferences.closeToTray) return;
  const dirty = root.dirtyFlags();
  if (!anyDirty(dirty)) {
    void root.quitApp();
    return;
  }
  root.openConfirm({
    title: '内容尚未保存',
    message: unsavedChangesMessage(dirty, 'closing'),
    confirmText: '关闭',
    tone: 'danger',
    onConfirm: async () => {
      root.discardUnsavedChanges();
      await root.quitApp();
    },
  });
}

export function installCloseHandling(root: Root): () => void {
  return root.subscribeEvent('tessaryn://close-requested', () => handleCloseRequest(root));
}
