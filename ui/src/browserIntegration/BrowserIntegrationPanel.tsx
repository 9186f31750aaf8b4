// The body of the settings section "浏览器集成": registration of the browser host, the extension
// package, the permissions, the logins web pages proposed, and the recent bridge events. Every
// text that came from a web page or the bridge is rendered as text.
import { useEffect, useState } from 'react';
import { Button } from '../components/Button';
import { SelectField, TextField } from '../components/fields';
import { formatDateTime } from '../state/format';
import { useStore } from '../state/useStore';
import { createBrowserPanel, type BrowserIntegrationDeps, type BrowserPanel } from './flows';
import {
  CLIPBOARD_CLEAR_CHOICES,
  EXTENSION_ID_LENGTH,
  MATCH_MODE_CHOICES,
  MAX_SHOWN_EVENTS,
  eventOutcome,
  isRegistered,
  operationLabel,
  proposalLine,
  type BrowserPreferences,
  type ExtensionFolder,
  type IntegrationStatus,
} from './model';

function StateCard({ title, state }: { title: string; state: string }) {
  return (
    <div className="browser-state-card panel-card">
      <strong>{title}</strong>
      <span className="muted">{state}</span>
    </div>
  );
}

const PERMISSION_CHECKS: ReadonlyArray<['allow_save_new_login' | 'allow_password_update', string]> = [
  ['allow_save_new_login', '允许提示保存新登录'],
  ['allow_password_update', '允许提示更新已有密码'],
];

function Choices({ choices }: { choices: ReadonlyArray<readonly [string, string]> }) {
  return choices.map(([value, label]) => (
    <option key={value} value={value}>
      {label}
    </option>
  ));
}

function PermissionsCard({ preferences, busy, onSave }: {
  preferences: BrowserPreferences;
  busy: boolean;
  onSave: BrowserPanel['savePreference'];
}) {
  return (
    <section className="browser-card panel-card" aria-label="浏览器操作权限">
      <h3>浏览器操作权限</h3>
      {PERMISSION_CHECKS.map(([member, label]) => (
        <label key={member} className="checkbox-line">
          <input
            type="checkbox"
            checked={preferences[member]}
            disabled={busy}
            onChange={(event) => void onSave(member, event.target.checked)}
          />
          {label}
        </label>
      ))}
      <SelectField
        label="新记录默认匹配方式"
        value={preferences.default_match_mode}
        disabled={busy}
        onChange={(event) => void onSave('default_match_mode', event.target.value)}
      >
        <Choices choices={MATCH_MODE_CHOICES} />
      </SelectField>
      <SelectField
        label="浏览器复制后清理剪贴板"
        value={String(preferences.clipboard_clear_seconds)}
        disabled={busy}
        onChange={(event) => void onSave('clipboard_clear_seconds', Number(event.target.value))}
      >
        <Choices choices={CLIPBOARD_CLEAR_CHOICES} />
      </SelectField>
    </section>
  );
}

function EventsCard({ status }: { status: IntegrationStatus | null }) {
  const events = (status?.events ?? []).slice(0, MAX_SHOWN_EVENTS);
  return (
    <section className="browser-card panel-card" aria-label="最近安全事件">
      <h3>最近安全事件</h3>
      {events.length === 0 ? (
        <p className="muted">暂无扩展连接记录。</p>
      ) : (
        <ul className="browser-events">
          {events.map((event, i) => (
            <li key={i}>
              <span>{`${event.browser} · ${event.operation}`}</span>
              <span className={event.success ? 'browser-event-ok' : 'browser-event-refused'}>{eventOutcome(event)}</span>
              <span className="muted">{formatDateTime(event.occurredAt)}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/** How the unpacked extension gets into the browser, with the folder this install keeps it in. */
function ExtensionSteps({ folder }: { folder: ExtensionFolder | null }) {
  return (
    <section className="notice" aria-label="在浏览器中加载扩展">
      <strong>在浏览器中加载 Tessaryn 扩展</strong>
      <ol className="extension-steps">
        <li>在 Chrome 或 Chromium 的地址栏打开 chrome://extensions（Edge 为 edge://extensions）</li>
        <li>打开“开发者模式”</li>
        <li>点击“加载已解压的扩展程序”</li>
        <li>
          选择文件夹 <span className="extension-folder">{folder?.path || '（正在读取…）'}</span>
        </li>
        <li>回到这里点击“注册或重新注册连接”</li>
      </ol>
      {folder !== null && folder.path !== '' && !folder.exists && (
        <p className="muted">这个文件夹还不存在：请先在源码的 extension 文件夹中运行 npm run build。</p>
      )}
    </section>
  );
}

export function BrowserIntegrationPanel(deps: BrowserIntegrationDeps) {
  const [panel] = useState(() => createBrowserPanel(deps));
  useEffect(() => {
    panel.mount();
    return () => panel.unmount();
  }, [panel]);
  const state = useStore(panel.store, (s) => s);
  const { status, busy, message, proposals } = state;
  const registration = status?.registration ?? null;
  const browserState = (registered: boolean | undefined) => (registered ? '已注册' : '未注册');
  const idInputs: Array<[string, string, (value: string) => void]> = [
    ['Chrome 扩展 ID（官方版已预填）', state.chromeIdInput, panel.setChromeIdInput],
    ['Edge 扩展 ID', state.edgeIdInput, panel.setEdgeIdInput],
  ];

  return (
    <div className="browser-integration settings-group">
      <div className="browser-state-cards">
        <StateCard title="Chrome" state={browserState(registration?.chromeRegistered)} />
        <StateCard title="Microsoft Edge" state={browserState(registration?.edgeRegistered)} />
        <StateCard title="Native Host" state={registration?.pathValid ? `v${registration.hostVersion}` : '桥接程序缺失'} />
      </div>
      {idInputs.map(([label, value, onChange]) => (
        <TextField
          key={label}
          label={label}
          value={value}
          maxLength={EXTENSION_ID_LENGTH}
          autoComplete="off"
          spellCheck={false}
          onChange={(event) => onChange(event.target.value)}
        />
      ))}
      <p className="muted">
        {'Tessaryn 扩展的 ID 已自动填写；其他自加载的扩展或 Edge 扩展仍可填写详情页显示的 32 位 ID。便携版移动后请重新注册当前位置。协议 v' +
          String(registration?.protocolVersion ?? 1) +
          '，最近连接：' +
          formatDateTime(status?.lastConnectedAt)}
      </p>
      <p className="muted">{`Host：${registration?.hostPath || '未检测'}`}</p>
      <ExtensionSteps folder={status?.extensionFolder ?? null} />
      <div className="button-row">
        <Button disabled={busy} onClick={() => void panel.downloadExtension()}>
          {busy ? '处理中...' : '下载扩展包'}
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void panel.register()}>
          注册或重新注册连接
        </Button>
        <Button variant="danger" disabled={busy} onClick={() => void panel.remove()}>
          移除集成
        </Button>
      </div>
      {message !== '' && (
        <p className="browser-message" role="status">
          {message}
        </p>
      )}
      {registration && isRegistered(registration) && (
        <PermissionsCard preferences={registration.preferences} busy={busy} onSave={panel.savePreference} />
      )}
      <section className="browser-card panel-card" aria-label="网页保存与更新确认">
        <h3>网页保存与更新确认</h3>
        {proposals.length === 0 ? (
          <p className="muted">暂无等待确认的网页登录资料。</p>
        ) : (
          <ul className="browser-proposals">
            {proposals.map((proposal) => (
              <li key={proposal.captureId}>
                <strong>{operationLabel(proposal.operation)}</strong>
                <span>{proposalLine(proposal)}</span>
                <span className="button-row">
                  <Button variant="primary" disabled={busy} onClick={() => void panel.decide(proposal.captureId, true)}>
                    确认
                  </Button>
                  <Button disabled={busy} onClick={() => void panel.decide(proposal.captureId, false)}>
                    拒绝
                  </Button>
                </span>
              </li>
            ))}
          </ul>
        )}
      </section>
      <EventsCard status={status} />
    </div>
  );
}
