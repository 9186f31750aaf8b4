// A web page asks for a password: the record's first fill on that site, or a fill on a risky page.
// Over the whole unlocked workspace, without a close button: the browser waits for the answer,
// which is one of the buttons (or the question's own expiry).
import { useEffect, useState } from 'react';
import { Button } from '../components/Button';
import { TermList } from '../components/TermList';
import { useStore } from '../state/useStore';
import { createFillDialog, type BrowserIntegrationDeps } from './flows';
import { fillActionLabel, fillRiskText } from './model';

export function BrowserFillDialog(deps: BrowserIntegrationDeps) {
  const [dialog] = useState(() => createFillDialog(deps));
  useEffect(() => {
    dialog.mount();
    return () => dialog.unmount();
  }, [dialog]);
  const { confirmations, busy, message } = useStore(dialog.store, (s) => s);
  const question = confirmations[0];
  if (question === undefined) return null;
  const rows: Array<[string, string]> = [
    ['操作', fillActionLabel(question.action)],
    ['网站', question.site],
    ['记录', question.title],
    ['账号', question.username || '（无）'],
  ];
  const risky = question.reasons.length > 0;
  return (
    <div className="modal-backdrop fill-dialog-backdrop" role="presentation">
      <section
        className="modal fill-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="fill-dialog-title"
        aria-describedby="fill-dialog-note"
      >
        <h2 id="fill-dialog-title">{risky ? '确认向有风险的网页提供密码' : '确认向网页提供密码'}</h2>
        <p id="fill-dialog-note" className="muted">
          {risky
            ? '此网页有下列风险，每次都需要在这里确认。若不是您刚才在浏览器中的操作，请拒绝。'
            : '这是此记录第一次用于该网站。若不是您刚才在浏览器中的操作，请拒绝。'}
        </p>
        <TermList className="fill-summary" rows={rows} />
        {risky && (
          <ul className="fill-risks" aria-label="网页风险">
            {question.reasons.map((reason) => (
              <li key={reason}>{fillRiskText(reason)}</li>
            ))}
          </ul>
        )}
        {confirmations.length > 1 && <p>{`另有 ${confirmations.length - 1} 个请求等待确认。`}</p>}
        {message !== '' && (
          <p className="fill-dialog-message" role="status">
            {message}
          </p>
        )}
        <div className="button-row">
          <Button variant="secondary" disabled={busy} autoFocus onClick={() => void dialog.decide(question.confirmationId, 'deny')}>
            拒绝
          </Button>
          <Button variant="primary" disabled={busy} onClick={() => void dialog.decide(question.confirmationId, 'allow_once')}>
            允许一次
          </Button>
          {question.alwaysOffered && (
            <Button disabled={busy} onClick={() => void dialog.decide(question.confirmationId, 'always_allow')}>
              始终允许此站点
            </Button>
          )}
        </div>
      </section>
    </div>
  );
}
