import { useRef, useState } from 'react';
import type { ConfirmRequest } from '../state/dialogs';
import { Button } from './Button';

export function ConfirmDialog({ dialog, onCancel }: { dialog: ConfirmRequest | null; onCancel: () => void }) {
  const [running, setRunning] = useState(false);
  // The state update lags a fast second click; the ref does not.
  const runningRef = useRef(false);
  if (!dialog) return null;

  async function confirm(request: ConfirmRequest) {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    try {
      if ((await request.onConfirm()) !== false) onCancel();
    } catch (error) {
      console.error('confirmation failed', error);
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  }

  const danger = dialog.tone === 'danger';
  return (
    <div className="modal-backdrop confirm-dialog-backdrop" role="presentation">
      <section
        className={['modal', 'confirm-dialog', danger ? 'is-danger' : ''].filter(Boolean).join(' ')}
        role="dialog"
        aria-modal="true"
        aria-labelledby="confirm-dialog-title"
      >
        <h2 id="confirm-dialog-title">{dialog.title}</h2>
        <p className="preserve-lines">{dialog.message}</p>
        <div className="button-row">
          <Button variant="secondary" onClick={onCancel} disabled={running}>
            取消
          </Button>
          <Button variant={danger ? 'danger' : 'primary'} onClick={() => void confirm(dialog)} disabled={running}>
            {running ? '处理中...' : dialog.confirmText}
          </Button>
        </div>
      </section>
    </div>
  );
}
