// The first login a web page proposed, over the whole unlocked workspace. It has no close button
// and ignores Escape: nothing a page proposed is written or dropped until the user decides.
import { useEffect, useState } from 'react';
import { Button } from '../components/Button';
import { TermList } from '../components/TermList';
import { useStore } from '../state/useStore';
import { createCaptureDialog, type BrowserIntegrationDeps } from './flows';
import { operationLabel } from './model';

export function BrowserCaptureDialog(deps: BrowserIntegrationDeps) {
  const [dialog] = useState(() => createCaptureDialog(deps));
  useEffect(() => {
    dialog.mount();
    return () => dialog.unmount();
  }, [dialog]);
  const { proposals, busy, message } = useStore(dialog.store, (s) => s);
  const proposal = proposals[0];
  if (proposal === undefined) return null;
  const rows: Array<[string, string]> = [
    ['操作', operationLabel(proposal.operation)],
    ['网站', proposal.site],
    ['记录', proposal.title],
    ['账号', proposal.usernameHint],
  ];
  return (
    <div className="modal-backdrop capture-dialog-backdrop" role="presentation">
      <section className="modal capture-dialog" role="dialog" aria-modal="true" aria-labelledby="capture-dialog-title">
        <h2 id="capture-dialog-title">确认网页登录资料</h2>
        <p className="muted">浏览器只提交了本次操作所需内容，确认后才会写入保险箱。</p>
        <TermList className="capture-summary" rows={rows} />
        {proposals.length > 1 && <p>{`另有 ${proposals.length - 1} 条建议等待确认。`}</p>}
        {message !== '' && (
          <p className="capture-dialog-message" role="status">
            {message}
          </p>
        )}
        <div className="button-row">
          <Button variant="secondary" disabled={busy} onClick={() => void dialog.decide(proposal.captureId, false)}>
            拒绝
          </Button>
          <Button variant="primary" disabled={busy} onClick={() => void dialog.decide(proposal.captureId, true)}>
            确认保存
          </Button>
        </div>
      </section>
    </div>
  );
}
