import { Button } from '../components/Button';
import { PRODUCT_NAME } from '../config';
import { Glyph } from '../sidebar/Glyph';
import { HELP_SECTIONS } from './helpSections';

export function HelpDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  if (!open) return null;
  const title = `${PRODUCT_NAME} 使用说明`;
  return (
    <div className="modal-backdrop help-dialog-backdrop" role="presentation">
      <section className="modal help-dialog" role="dialog" aria-modal="true" aria-labelledby="help-dialog-title">
        <div className="help-dialog-head">
          <h2 id="help-dialog-title">{title}</h2>
          <button type="button" className="btn btn-ghost" aria-label="关闭使用说明" title="关闭使用说明" onClick={onClose}>
            <Glyph name="close" />
            关闭
          </button>
        </div>
        <p className="muted">这些说明只解释日常使用流程，不显示任何密码、密钥或保险箱内容。</p>
        <div className="help-sections">
          {HELP_SECTIONS.map((section) => (
            <section key={section.heading} className="help-section">
              <h3>{section.heading}</h3>
              <p>{section.text}</p>
            </section>
          ))}
        </div>
        <div className="button-row">
          <Button variant="primary" onClick={onClose}>
            我知道了
          </Button>
        </div>
      </section>
    </div>
  );
}
