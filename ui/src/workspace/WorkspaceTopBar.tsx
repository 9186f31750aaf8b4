import type { ReactNode } from 'react';
import type { WorkspaceView } from '../state/root';
import { Glyph, type GlyphName } from '../sidebar/Glyph';

export interface WorkspaceTopBarProps {
  vaultName: string;
  localSaveStatus: string;
  localBackupStatus: string;
  cloudStatus: string;
  recordFieldStatus: string;
  currentView: WorkspaceView;
  draftCount: number;
  recycleBinCount: number;
  isBusy: boolean;
  onRecycleBin: () => void;
  onDrafts: () => void;
  onLock: () => void;
  onHelp: () => void;
  onSettings: () => void;
}

function StatusItem({ glyph, text }: { glyph: GlyphName; text: string }) {
  return (
    <span className="top-status-item" title={text}>
      <Glyph name={glyph} />
      <span>{text}</span>
    </span>
  );
}

function Tool({
  glyph,
  active = false,
  disabled,
  label,
  onClick,
  children,
}: {
  glyph: GlyphName;
  active?: boolean;
  disabled: boolean;
  label?: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={['btn', 'btn-ghost', 'top-tool', active ? 'is-active' : ''].filter(Boolean).join(' ')}
      aria-label={label}
      aria-pressed={active || undefined}
      disabled={disabled}
      onClick={onClick}
    >
      <Glyph name={glyph} />
      {children}
    </button>
  );
}

export function WorkspaceTopBar(props: WorkspaceTopBarProps) {
  const { isBusy, draftCount, recycleBinCount } = props;
  return (
    <header className="workspace-topbar">
      <div className="top-vault">
        <span className="muted top-vault-caption">当前保险箱</span>
        <strong className="top-vault-name">{props.vaultName || '未命名保险箱'}</strong>
      </div>
      <div className="top-status" title="当前保险箱保存与备份状态">
        <StatusItem glyph="disk" text={props.localSaveStatus} />
        <StatusItem glyph="archive" text={props.localBackupStatus} />
        <StatusItem glyph="cloud" text={props.cloudStatus} />
        <StatusItem glyph="list" text={props.recordFieldStatus} />
      </div>
      <div className="top-tools">
        <Tool
          glyph="trash"
          active={props.currentView === 'recycle_bin'}
          disabled={isBusy}
          label={recycleBinCount > 0 ? `打开回收站，${recycleBinCount} 条记录` : undefined}
          onClick={props.onRecycleBin}
        >
          回收站
          {recycleBinCount > 0 && <span className="count-badge">{recycleBinCount}</span>}
        </Tool>
        <Tool
          glyph="drafts"
          active={props.currentView === 'drafts'}
          disabled={isBusy}
          label={draftCount > 0 ? `打开未完成记录，${draftCount} 条记录` : undefined}
          onClick={props.onDrafts}
        >
          未完成
          {draftCount > 0 && <span className="count-badge">{draftCount}</span>}
        </Tool>
        <Tool glyph="lock" disabled={isBusy} onClick={props.onLock}>
          锁定
        </Tool>
        <Tool glyph="help" disabled={isBusy} label="打开使用说明" onClick={props.onHelp}>
          帮助
        </Tool>
        <Tool glyph="gear" disabled={isBusy} onClick={props.onSettings}>
          设置
        </Tool>
      </div>
    </header>
  );
}
