import { Button } from '../components/Button';
import { TextField } from '../components/fields';
import type { Root } from '../state/root';
import { useStore } from '../state/useStore';
import type { AccessFeature } from './feature';
import type { TotpBindingModal } from './state';

/** The QR code as an image: the SVG travels in a data URL, never as markup in the page. */
export const qrImageSource = (svg: string) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;

const TEXTS: Record<TotpBindingModal['context'], { title: string; progress: string; confirm: string; running: string }> = {
  create: {
    title: '绑定 Google 验证器并创建保险箱',
    progress: '正在验证 Google 验证码并创建保险箱，请勿关闭应用。',
    confirm: '验证并创建',
    running: '正在验证并创建...',
  },
  upgrade: {
    title: '绑定 Google 验证器并升级保险箱',
    progress: '正在验证 Google 验证码并安全升级保险箱，请勿关闭应用。',
    confirm: '验证并升级',
    running: '正在验证并升级...',
  },
  replace: {
    title: '修改 Google 验证器',
    progress: '正在验证 Google 验证码并更新绑定，请勿关闭应用。',
    confirm: '验证并修改',
    running: '正在验证并修改...',
  },
};

/** The authenticator binding: a new remote-assisted vault, the upgrade of the open one, or a new authenticator. */
export function TotpBindingDialog({ root, access }: { root: Root; access: AccessFeature }) {
  const modal = useStore(access.store, (state) => state.totpBindingModal);
  const busy = useStore(root.store, (state) => state.isBusy);
  const flows = access;
  if (!modal) return null;
  const texts = TEXTS[modal.context];
  return (
    <div className="modal-backdrop totp-binding-backdrop" role="presentation">
      <form
        className="modal totp-binding-modal"
        role="dialog"
        aria-modal="true"
        aria-label={texts.title}
        onSubmit={(event) => {
          event.preventDefault();
          if (!busy) void flows.onConfirmTotpBinding();
        }}
      >
        <h2>{texts.title}</h2>
        <p className="muted">用 Google Authenticator 扫码，或复制 URI 手动添加。验证成功后会自动绑定，不能解绑，只能修改绑定。</p>
        {modal.setup.qr_svg && (
          <img className="totp-qr" src={qrImageSource(modal.setup.qr_svg)} alt="Google Authenticator 绑定二维码" />
        )}
        <TextField label="otpauth URI" readOnly value={modal.setup.otpauth_uri} />
        <Button
          disabled={busy}
          onClick={() =>
            void root.copySecret(modal.setup.otpauth_uri).then((copied) => copied || root.setStatus('复制失败'))
          }
        >
          复制 URI
        </Button>
        {modal.context === 'replace' && (
          <TextField
            label="当前 Google 验证器 6 位验证码"
            maxLength={6}
            inputMode="numeric"
            value={modal.currentCode}
            disabled={busy}
            onChange={(event) => flows.setBindingCurrentCode(event.target.value)}
          />
        )}
        {modal.context === 'upgrade' && (
          <TextField
            label="当前主密码"
            type="password"
            autoComplete="current-password"
            value={modal.masterPassword}
            disabled={busy}
            onChange={(event) => flows.setBindingPassword(event.target.value)}
          />
        )}
        <TextField
          label="新 Google 验证器 6 位验证码"
          maxLength={6}
          inputMode="numeric"
          value={modal.newCode}
          disabled={busy}
          onChange={(event) => flows.setBindingCode(event.target.value)}
        />
        {busy && (
          <p className="muted" role="status">
            {texts.progress}
          </p>
        )}
        <div className="button-row">
          <Button type="submit" variant="primary" disabled={busy}>
            {busy ? texts.running : texts.confirm}
          </Button>
          <Button disabled={busy} onClick={flows.closeTotpBinding}>
            取消
          </Button>
        </div>
      </form>
    </div>
  );
}
