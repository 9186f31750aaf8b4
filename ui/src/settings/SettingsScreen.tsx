import { useState, type ReactNode } from 'react';
import { BrowserIntegrationPanel } from '../browserIntegration/BrowserIntegrationPanel';
import { Icon, type IconName } from '../components/Icon';
import type { BackupsFeature } from '../importExport/backups';
import { BackupControls } from '../importExport/BackupControls';
import { ImportExportCentre } from '../importExport/ImportExportCentre';
import type { LockFeature } from '../lock/feature';
import { LockSettings } from '../lock/LockSettings';
import { LoginHistoryList } from '../records/ListScreens';
import type { Root } from '../state/root';
import { useStore } from '../state/useStore';
import { BackupPolicyEditor, REMOTE_POLICY_TITLE } from './BackupPolicyEditor';
import type { TrustedDevicesFeature } from '../access/trustedDevices';
import { DeviceKeyNote } from './DeviceKeyNote';
import { DevicesBlock } from './DevicesBlock';
import type { SettingsFeature } from './feature';
import { UpdateBlock } from './UpdateBlock';
import type { UpdateFeature } from './updates';
import type { SyncFeature } from '../sync/feature';
import { ServerSyncBlock } from '../sync/ServerSyncBlock';
import { DisplaySection, MasterPasswordSection, RemoteUnlockSection, TelegramRecoveryLine, TelegramSection } from './sections';

export type SettingsSectionId =
  | 'updates'
  | 'login-history'
  | 'local-security'
  | 'browser-integration'
  | 'category-display'
  | 'remote-unlock'
  | 'master-password'
  | 'import-export'
  | 'local-backup'
  | 'cloud-sync'
  | 'telegram';

/** One collapsible section: its header button opens and closes it; the body exists only while open. */
export function SettingsSection({
  id,
  title,
  description,
  icon = 'chevron-right',
  open,
  onToggle,
  extraClass,
  children,
}: {
  id: SettingsSectionId;
  title: string;
  description: string;
  icon?: IconName;
  open: boolean;
  onToggle: (id: SettingsSectionId) => void;
  extraClass?: string;
  children?: ReactNode;
}) {
  const titleId = `settings-${id}-title`;
  const descriptionId = `settings-${id}-description`;
  return (
    <section
      className={['settings-section', 'panel-card', extraClass, open ? 'is-open' : ''].filter(Boolean).join(' ')}
      aria-labelledby={titleId}
      data-section={id}
    >
      <h2 className="settings-section-heading">
        <button
          type="button"
          className="settings-section-header"
          aria-expanded={open}
          aria-controls={`settings-${id}-body`}
          aria-labelledby={titleId}
          aria-describedby={descriptionId}
          onClick={() => onToggle(id)}
        >
          <Icon name={icon} />
          <span className="settings-section-text">
            <span id={titleId} className="settings-section-title">
              {title}
            </span>
            <span id={descriptionId} className="muted">
              {description}
            </span>
          </span>
          <span className={['settings-chevron', open ? 'is-open' : ''].filter(Boolean).join(' ')}>
            <Icon name="chevron-right" />
          </span>
        </button>
      </h2>
      {open && (
        <div id={`settings-${id}-body`} className="settings-section-body">
          {children}
        </div>
      )}
    </section>
  );
}

export interface SettingsScreenProps {
  root: Root;
  lock: LockFeature;
  settings: SettingsFeature;
  backups: BackupsFeature;
  sync: SyncFeature;
  /** Asked for the clear-login-history confirmation. */
  onClearLoginHistory: () => void;
  /** A browser proposal approved here saved or updated a record. */
  afterRecordSaved?: () => unknown;
  /** The device block's lists and dialogs. */
  devices?: TrustedDevicesFeature;
  updates?: UpdateFeature;
  /** Starts the upgrade to the advanced-security mode, or the authenticator's replacement. */
  onBind?: () => void;
}

/** The settings page: eleven sections, at most one open; the open one is forgotten when the page goes. */
export function SettingsScreen({
  root,
  lock,
  settings,
  backups,
  sync,
  onClearLoginHistory,
  afterRecordSaved,
  devices,
  updates,
  onBind,
}: SettingsScreenProps) {
  const [openId, setOpenId] = useState<SettingsSectionId | null>(null);
  const view = useStore(root.store, (s) => s.vaultView);
  const telegramDraft = useStore(settings.store, (s) => s.telegramDraft);
  const remote = view.remote_unlock.enabled;
  const entries = view.login_history;
  const backupSettings = view.backup_settings;

  const toggle = (id: SettingsSectionId) => {
    const opening = openId !== id;
    setOpenId(opening ? id : null);
    // Opening the backup section reads its version list again; closing asks nothing.
    if (opening && id === 'local-backup') void backups.refreshQuietly();
    if (opening && id === 'cloud-sync') void sync.refreshHistoryOnOpen();
  };
  const section = (id: SettingsSectionId, title: string, description: string, children?: ReactNode, extraClass?: string) => (
    <SettingsSection id={id} title={title} description={description} open={openId === id} onToggle={toggle} extraClass={extraClass}>
      {children}
    </SettingsSection>
  );

  return (
    <div className="settings-page">
      <h1 className="settings-page-title">设置</h1>
      {section(
        'updates',
        '软件更新',
        '检查是否有新的 Linux 免安装版，适合长期发给朋友使用。',
        updates && <UpdateBlock root={root} updates={updates} />,
      )}
      {section(
        'login-history',
        '登录历史与设备',
        remote
          ? `高级安全登录由远程 Key 服务记录，当前显示 ${entries.length} 条近期摘要。`
          : `查看当前保险箱的登录设备与安全摘要，共 ${entries.length} 条。`,
        <>
          <LoginHistoryList entries={entries} onClear={onClearLoginHistory} remoteMode={remote} showHeading={false} />
          {devices && <DevicesBlock root={root} devices={devices} />}
          <TelegramRecoveryLine draft={telegramDraft} />
        </>,
      )}
      {section(
        'local-security',
        '本地安全',
        '这些设置只影响本机解锁会话。',
        <>
          <LockSettings root={root} lock={lock} />
          <DeviceKeyNote root={root} />
        </>,
      )}
      {section(
        'browser-integration',
        '浏览器集成',
        '连接 Chrome 或 Microsoft Edge，所有填充都由用户主动触发且不会自动提交。',
        <BrowserIntegrationPanel invoke={root.invoke} subscribeEvent={root.subscribeEvent} afterRecordSaved={afterRecordSaved} />,
      )}
      {section(
        'category-display',
        '界面显示',
        '控制左侧类目和记录详情的显示范围，只影响本机界面。',
        <DisplaySection root={root} />,
      )}
      {section(
        'remote-unlock',
        '高级解锁保护',
        '主密码 + 远程授权密钥 + Google 验证器。需要把本地保险箱升级到服务器保护时，像创建时一样勾选并绑定 Google 验证器。',
        <RemoteUnlockSection settings={view.remote_unlock} onBind={onBind} />,
        'security-mode-card',
      )}
      {section(
        'master-password',
        '修改主密码',
        '会用新主密码重新加密当前保险库文件。',
        <MasterPasswordSection root={root} settings={settings} />,
      )}
      {section(
        'import-export',
        '导入、导出与迁移',
        '从浏览器或其他密码管理器安全迁移资料，先预览和检查，再确认写入。',
        <ImportExportCentre
          root={root}
          categories={view.categories}
          projects={view.projects}
          templates={view.templates}
          remoteMode={remote}
          onImported={() => root.reloadVaultView()}
        />,
      )}
      {section(
        'local-backup',
        '本地安全备份',
        '导出当前保险箱的安全副本，用于离线保存或恢复。',
        <>
          <BackupPolicyEditor
            title="本地自动备份"
            description="开启后，新增、编辑、删除等保存动作会按策略创建本地版本备份。"
            target={backupSettings.local}
            onChange={(target) => settings.onBackupTargetChange('local', target)}
          />
          <BackupControls root={root} backups={backups} settings={settings} />
        </>,
      )}
      {section(
        'cloud-sync',
        'Tessaryn 云端跨平台同步',
        '使用完整端到端加密 .enc 在 Linux、macOS 和 iOS 间同步；手动下载、恢复和覆盖仍需 Google Authenticator 验证。',
        <>
          <BackupPolicyEditor
            title={REMOTE_POLICY_TITLE}
            description="新增、编辑、删除记录后可自动追加远程历史版本；已有版本不会被覆盖。"
            target={backupSettings.remote}
            onChange={(target) => settings.onBackupTargetChange('remote', target)}
          />
          <ServerSyncBlock root={root} sync={sync} />
        </>,
      )}
      {section('telegram', 'Telegram 提醒', '当前只保留安全配置入口，safe mode 强制开启。', <TelegramSection root={root} settings={settings} />)}
    </div>
  );
}
