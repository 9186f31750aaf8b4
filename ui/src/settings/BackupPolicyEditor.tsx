import { NumberField, SelectField } from '../components/fields';
import { formatDateTime } from '../state/format';
import { normalizeBackupTarget, type BackupTarget } from '../state/vaultView';

/** Typed text as a whole number in base 10; 0 or no number gives the fallback; then held to 1..10080. */
export function typedPolicyNumber(typed: string, fallback: number): number {
  const parsed = Number.parseInt(typed, 10);
  const value = Number.isNaN(parsed) || parsed === 0 ? fallback : parsed;
  return Math.min(10080, Math.max(1, value));
}

export const REMOTE_POLICY_TITLE = '远程备份策略';

/**
 * One backup target's policy. Checkboxes and the select hand over their change at once; the two
 * number fields only when the user is done typing (each hand-over is one save).
 */
export function BackupPolicyEditor({
  title,
  description,
  target,
  onChange,
}: {
  title: string;
  description: string;
  target: BackupTarget;
  onChange: (target: BackupTarget) => unknown;
}) {
  const change = (member: Partial<BackupTarget>) => onChange(normalizeBackupTarget({ ...target, ...member }));
  const automaticOn = target.enabled && target.automatic;
  return (
    <section className="backup-policy" aria-label={title}>
      <h3>{title}</h3>
      <p className="muted">{description}</p>
      <label className="checkbox-line">
        <input type="checkbox" checked={target.enabled} onChange={(event) => void change({ enabled: event.target.checked })} />
        开启备份
      </label>
      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={target.automatic}
          disabled={!target.enabled}
          onChange={(event) => void change({ automatic: event.target.checked })}
        />
        自动备份
      </label>
      <SelectField
        label="自动方式"
        value={target.trigger}
        disabled={!automaticOn}
        onChange={(event) => void change({ trigger: event.target.value as BackupTarget['trigger'] })}
      >
        <option value="on_change">有修改就备份</option>
        <option value="interval">按时间间隔备份</option>
      </SelectField>
      <NumberField
        label="间隔分钟"
        min={1}
        value={target.interval_minutes}
        disabled={!(automaticOn && target.trigger === 'interval')}
        onCommit={(typed) => change({ interval_minutes: typedPolicyNumber(typed, 60) })}
      />
      <NumberField
        label="最多保留份数"
        min={1}
        max={100}
        value={target.keep_latest}
        disabled={!target.enabled}
        onCommit={(typed) => change({ keep_latest: typedPolicyNumber(typed, 30) })}
      />
      {title === REMOTE_POLICY_TITLE && <p className="muted">云端最多保留 100 个历史版本，超出后自动淘汰最早版本。</p>}
      <p className="muted">{`上次备份：${formatDateTime(target.last_backup_at)}`}</p>
    </section>
  );
}
