// The unfinished records, recycle bin and login history screens.
import { Button } from '../components/Button';
import { EmptyState } from '../components/fields';
import { Pagination, paginateItems } from '../components/pagination';
import { verificationMethodLabel } from '../messages/mappers';
import { formatDateTime } from '../state/format';
import { byTextDesc, daysUntil, normalizeDraft, type DraftEntry } from './model';
import { normalizeRecord } from '../state/vaultView';

const text = (value: unknown) => (typeof value === 'string' ? value : '');
const objectOf = (value: unknown) => (typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {});

export function DraftsView({
  drafts,
  onResume,
  onDelete,
  onClear,
}: {
  drafts: unknown[];
  onResume: (draftId: string) => void;
  onDelete: (draft: DraftEntry) => void;
  onClear: () => void;
}) {
  const entries = drafts.map(normalizeDraft).sort(byTextDesc((d) => d.updated_at));
  const paged = paginateItems(entries, 10);
  return (
    <section className="list-screen drafts-view" aria-label="未完成记录">
      <header className="list-screen-header">
        <div>
          <h2>未完成记录</h2>
          <p className="muted">填写内容会在停顿约 2 秒后加密保存，正式保存后对应草稿会自动删除。</p>
        </div>
        {entries.length > 0 && (
          <Button variant="danger" onClick={onClear}>
            清空
          </Button>
        )}
      </header>
      {entries.length === 0 ? (
        <EmptyState title="暂无未完成记录" description="新增或编辑资料时，未保存内容会自动出现在这里。" />
      ) : (
        <ul className="list-entries">
          {paged.pagedItems.map((draft) => (
            <li key={draft.id} className="list-entry" data-draft-id={draft.id}>
              <div>
                <strong className="entry-title">{draft.title || '未命名内容'}</strong>
                <p className="muted">{`最后保存 ${formatDateTime(draft.updated_at)}${draft.source_record_id ? ' · 来自已有记录' : ' · 新记录'}`}</p>
              </div>
              <div className="button-row">
                <Button onClick={() => onResume(draft.id)}>继续编辑</Button>
                <Button variant="danger" onClick={() => onDelete(draft)}>
                  删除
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
      <Pagination label="未完成记录" page={paged.page} totalPages={paged.totalPages} onPageChange={paged.setPage} />
    </section>
  );
}

export interface BinEntry {
  id: string;
  title: string;
  deleted_at: string;
  purge_at: string;
}

export function binEntryOf(value: unknown): BinEntry {
  const raw = objectOf(value);
  return {
    id: text(raw.id),
    title: normalizeRecord(raw.record).title,
    deleted_at: text(raw.deleted_at),
    purge_at: text(raw.purge_at),
  };
}

export function RecycleBinView({
  entries,
  onRestore,
  onDelete,
  onClear,
}: {
  entries: unknown[];
  onRestore: (entry: BinEntry) => void;
  onDelete: (entry: BinEntry) => void;
  onClear: () => void;
}) {
  const list = entries.map(binEntryOf).sort(byTextDesc((e) => e.deleted_at));
  const paged = paginateItems(list, 10);
  return (
    <section className="list-screen recycle-bin-view" aria-label="回收站">
      <header className="list-screen-header">
        <div>
          <h2>回收站</h2>
          <p className="muted">删除的资料保留 30 天。其关联模板、类目和项目在彻底清理前不能删除。</p>
        </div>
        {list.length > 0 && (
          <Button variant="danger" onClick={onClear}>
            清空回收站
          </Button>
        )}
      </header>
      {list.length === 0 ? (
        <EmptyState title="回收站为空" description="删除的资料会先进入这里。" />
      ) : (
        <ul className="list-entries">
          {paged.pagedItems.map((entry) => (
            <li key={entry.id} className="list-entry" data-entry-id={entry.id}>
              <div>
                <strong className="entry-title">{entry.title || '未命名记录'}</strong>
                <p className="muted">{`删除于 ${formatDateTime(entry.deleted_at)} · ${daysUntil(entry.purge_at)} 天后自动清理`}</p>
              </div>
              <div className="button-row">
                <Button onClick={() => onRestore(entry)}>恢复</Button>
                <Button variant="danger" onClick={() => onDelete(entry)}>
                  永久删除
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
      <Pagination label="回收站" page={paged.page} totalPages={paged.totalPages} onPageChange={paged.setPage} />
    </section>
  );
}

interface LoginEntry {
  id: string;
  device_id: string;
  device_name: string;
  success: boolean;
  auth_mode: string;
  ip_address: string;
  region: string;
  occurred_at: string;
}

function loginEntryOf(value: unknown): LoginEntry {
  const raw = objectOf(value);
  return {
    id: text(raw.id),
    device_id: text(raw.device_id),
    device_name: text(raw.device_name),
    success: raw.success === true,
    auth_mode: text(raw.auth_mode),
    ip_address: text(raw.ip_address),
    region: text(raw.region),
    occurred_at: text(raw.occurred_at),
  };
}

/** One card per device: the first entry met for each device key, in the order the vault holds them. */
export function deviceSummaries(entries: readonly unknown[]): LoginEntry[] {
  const seen = new Map<string, LoginEntry>();
  for (const entry of entries.map(loginEntryOf)) {
    const key = entry.device_id || entry.device_name || 'local-device';
    if (!seen.has(key)) seen.set(key, entry);
  }
  return [...seen.values()];
}

export function LoginHistoryList({
  entries,
  onClear,
  showHeading = true,
  remoteMode = false,
}: {
  entries: unknown[];
  onClear: () => void;
  showHeading?: boolean;
  remoteMode?: boolean;
}) {
  const list = entries.map(loginEntryOf).sort(byTextDesc((e) => e.occurred_at));
  const paged = paginateItems(list, 10);
  const devices = deviceSummaries(entries);
  return (
    <section className="login-history" aria-label="登录历史">
      {showHeading && <h2>登录历史</h2>}
      {!showHeading && list.length > 0 && (
        <div className="login-history-note">
          <p className="muted">
            {remoteMode
              ? '远程 Key 服务保留高级安全登录日志；这里展示完整解锁时同步回来的近期摘要。清除仅影响本地展示，远程日志仍按服务器保留策略保存。'
              : '登录摘要加密保存在当前保险箱中。'}
          </p>
          <Button variant="danger" onClick={onClear}>
            清除本地展示
          </Button>
        </div>
      )}
      {devices.length > 0 && (
        <div className="device-cards">
          {devices.map((d) => (
            <div key={d.device_id || d.device_name || 'local-device'} className="device-card">
              <strong>{d.device_name || '当前设备'}</strong>
              <span>{`设备 ID：${d.device_id || '本地设备'}`}</span>
              <span>{`最近登录：${formatDateTime(d.occurred_at)}`}</span>
            </div>
          ))}
        </div>
      )}
      {list.length === 0 ? (
        <EmptyState title="暂无登录历史" description="成功解锁或应用锁验证后会记录安全摘要。" />
      ) : (
        <ul className="list-entries">
          {paged.pagedItems.map((e, i) => (
            <li key={e.id || i} className="list-entry">
              <strong>{`${e.success ? '登录成功' : '登录失败'} · ${verificationMethodLabel(e.auth_mode)}`}</strong>
              <span className="muted">{`${e.device_name || '当前设备'} · ${e.ip_address || '本机'} · ${e.region || '不可用'} · ${formatDateTime(e.occurred_at)}`}</span>
            </li>
          ))}
        </ul>
      )}
      <Pagination label="登录历史" page={paged.page} totalPages={paged.totalPages} onPageChange={paged.setPage} />
    </section>
  );
}
