import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { importErrorMessage } from '../messages/mappers';
import { SettingsScreen } from '../settings/SettingsScreen';
import { useStore } from '../state/useStore';
import { normalizeVaultView } from '../state/vaultView';
import { createTestApp, DEFAULT_PATH } from '../testApp';
import { backupExportName, formatFileSize, importPlan } from './model';

const VAULT_DIR = DEFAULT_PATH.slice(0, DEFAULT_PATH.lastIndexOf('/'));

const PREVIEW = {
  session_id: 's-1',
  source: 'chrome_csv',
  source_label: 'Chrome CSV',
  detected_encoding: 'UTF-8',
  file_size_bytes: 2560,
  file_hash: 'abcdefabcdef',
  original_count: 3,
  importable_count: 2,
  invalid_count: 1,
  records: [
    { index: 0, title: 'Mail', source_type: '', username_masked: 'a•••e', url_display: 'mail.example', target_template_type: 'website', valid: true },
    { index: 1, title: '（缺少标题）', source_type: '', username_masked: '', url_display: '', target_template_type: 'website', valid: false },
    { index: 2, title: 'Shop', source_type: '', username_masked: 'a•••e', url_display: 'shop.example', target_template_type: 'website', valid: true },
  ],
  fields: [
    { source_field: 'name', sample_masked: 'Mail', suggested_target: 'title', sensitive: false },
    { source_field: 'password', sample_masked: 'p•••••t', suggested_target: 'password', sensitive: true },
    { source_field: 'extra_col', sample_masked: '', suggested_target: 'custom_field', sensitive: false },
  ],
  issues: [{ row: 2, code: 'missing_title', message: '记录缺少标题', blocking: true }],
  unknown_fields: ['extra_col'],
};

const duplicateOf = (conflict: boolean) => ({
  existing_record_id: 'r1',
  kind: 'username_other_site',
  imported_title: 'Shop',
  existing_title: 'Old shop',
  import_index: 2,
  password_conflict: conflict,
  totp_conflict: false,
  custom_field_conflict: false,
  suggested_action: 'skip',
});

/** What the back end's dry run decides: a merge on the conflicting row is not ready. */
type PlanArgs = { duplicate_decisions: Array<{ import_index: number; action: string }>; default_duplicate_action: string };

function dryRunAnswer(args: Record<string, unknown>) {
  const request = args.request as PlanArgs;
  const action = request.duplicate_decisions.find((d) => d.import_index === 2)?.action ?? request.default_duplicate_action;
  return {
    session_id: 's-1', source_label: 'Chrome CSV', original_count: 3, candidate_count: 2, invalid_count: 1, duplicate_count: 1,
    create_count: 1, skip_count: action === 'skip' ? 1 : 0, merge_count: action === 'merge' ? 1 : 0,
    overwrite_count: action === 'overwrite' ? 1 : 0, keep_both_count: action === 'keep_both' ? 1 : 0, warning_count: 1,
    duplicates: [duplicateOf(true)], ready: action !== 'merge',
  };
}

type RawView = Record<string, unknown>;

function setup(view: RawView = {}, handlers: Record<string, CommandHandler> = {}) {
  let stored: RawView = { vault_id: 'v1', login_history: [], records: [{ id: 'r1', title: 'Old shop', fields: {} }], ...view };
  const app = createTestApp({
    get_vault_data: () => stored,
    'shell:open_dialog': () => '/home/me/chrome.csv',
    'shell:save_dialog': () => '/home/me/out.csv',
    'shell:clipboard_write_text': () => null,
    'shell:clipboard_read_text': () => 'copied secret',
    prepare_import_preview: () => PREVIEW,
    clear_import_preview: () => null,
    dry_run_import: dryRunAnswer,
    execute_import: () => ({ source: 'Chrome CSV', original_count: 3, success_count: 2, skipped_count: 0, invalid_count: 1 }),
    export_plaintext_csv: () => ({ path: '/home/me/out.csv', record_count: 7 }),
    list_encrypted_backups: () => [],
    save_backup_settings: ({ settings }) => {
      const saved = normalizeVaultView({ backup_settings: settings }).backup_settings;
      stored = { ...stored, backup_settings: saved };
      return saved;
    },
    ...handlers,
  });
  app.features.access.store.set({ resolvedVaultPath: DEFAULT_PATH });
  app.root.applyOpenedVault(stored);
  app.root.store.set({ phase: 'unlocked', currentView: 'settings' });
  function Page() {
    const confirm = useStore(app.root.store, (s) => s.confirmDialog);
    const phase = useStore(app.root.store, (s) => s.phase);
    return (
      <>
        {phase === 'unlocked' && (
          <SettingsScreen
            root={app.root}
            lock={app.features.lock}
            settings={app.features.settings}
            backups={app.features.backups}
            sync={app.features.sync}
            onClearLoginHistory={app.features.records.onClearLoginHistory}
          />
        )}
        <ConfirmDialog dialog={confirm} onCancel={app.root.closeConfirm} />
      </>
    );
  }
  const rendered = render(<Page />);
  const open = (title: string) => fireEvent.click(screen.getByRole('button', { name: new RegExp(`^${title}`) }));
  const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
  return { ...app, rendered, open, button, setStored: (next: RawView) => (stored = { ...stored, ...next }) };
}

async function previewed(app: ReturnType<typeof setup>) {
  app.open('导入、导出与迁移');
  fireEvent.click(screen.getByRole('checkbox', { name: '我了解明文文件风险，并确认当前环境安全' }));
  fireEvent.click(app.button('选择本地文件'));
  await screen.findByText('字段映射');
}

describe('importErrorMessage', () => {
  it.each([
    ['import_encoding_unsupported', '文件编码无法安全识别，请导出为 UTF-8、UTF-8 BOM 或 UTF-16。'],
    ['import_session_expired', '导入预览已过期，请重新选择文件。'],
    ['plaintext_export_target_exists', '目标文件已经存在。为防止误覆盖，请选择新的文件名。'],
    ['import_csv_duplicate_header', 'CSV 存在重复列名，请修正后重试。'],
    ['import_csv_duplicate_header: url, url', 'CSV 存在重复列名，请修正后重试。'],
    ['当前主密码不正确', '当前主密码不正确'],
    ['Google Authenticator 验证码不正确', 'Google Authenticator 验证码不正确'],
    ['plaintext_export_verify_failed', '明文导出失败，未留下不完整文件。'],
    // An exact code inside a longer text is no exact match.
    ['failed: import_session_expired', '无法安全解析该文件，请确认来源和格式。'],
    ['plaintext_export_path_required later', '明文导出失败，未留下不完整文件。'],
    ['', '无法安全解析该文件，请确认来源和格式。'],
  ])('%j → %s', (code, message) => {
    expect(importErrorMessage(code)).toBe(message);
  });
});

describe('centre helpers', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [2560, '2.5 KB'],
    [1024 * 1024, '1.0 MB'],
    [5 * 1024 * 1024 + 104858, '5.1 MB'],
  ])('formatFileSize(%d) = %s', (bytes, shown) => {
    expect(formatFileSize(bytes)).toBe(shown);
  });

  it('names the backup by the UTC time and sends the plan in the back end keys', () => {
    // Local time (the tests run at UTC+8), as the screen shows times.
    expect(backupExportName(new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))).toBe('vault-backup-2026-01-02-11-04-05.enc');
    expect(backupExportName(new Date(Date.UTC(2026, 0, 1, 20, 0, 0)))).toBe('vault-backup-2026-01-02-04-00-00.enc');
    expect(
      importPlan({
        sessionId: 's',
        mappings: { name: 'title', extra: 'ignore' },
        defaultDuplicateAction: 'skip',
        duplicateDecisions: { 7: 'keep_both' },
        targetTemplateId: '',
        targetCategoryId: 'c1',
        targetProjectId: '',
      }),
    ).toEqual({
      session_id: 's',
      mappings: [
        { source_field: 'name', target_field: 'title' },
        { source_field: 'extra', target_field: 'ignore' },
      ],
      default_duplicate_action: 'skip',
      duplicate_decisions: [{ import_index: 7, action: 'keep_both' }],
      target_category_id: 'c1',
      target_template_id: '',
      target_project_id: '',
    });
  });
});

describe('the import centre', () => {
  it('reads a file only after the risk is accepted, and shows the masked preview', async () => {
    const app = setup();
    app.open('导入、导出与迁移');
    expect(app.button('选择本地文件').disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('导入来源'), { target: { value: 'keepass_xml' } });
    fireEvent.click(screen.getByRole('checkbox', { name: '我了解明文文件风险，并确认当前环境安全' }));
    fireEvent.click(app.button('选择本地文件'));
    await screen.findByText('字段映射');
    expect(app.calls('shell:open_dialog')).toEqual([{ multiple: false, filters: [{ name: 'KeePass XML', extensions: ['xml'] }] }]);
    expect(app.calls('prepare_import_preview')).toEqual([{ source: 'keepass_xml', filePath: '/home/me/chrome.csv' }]);
    const summary = within(screen.getByLabelText('预览统计'));
    for (const [label, value] of [['原始记录', '3'], ['可导入', '2'], ['无效', '1'], ['未识别字段', '1'], ['编码', 'UTF-8'], ['文件大小', '2.5 KB']]) {
      expect(summary.getByText(label).nextSibling?.textContent).toBe(value);
    }
    expect(screen.getByText('p•••••t')).toBeTruthy();
    expect(screen.getByText('（空）')).toBeTruthy();
    expect((screen.getByLabelText('password 目标字段') as HTMLSelectElement).value).toBe('password');
    expect(screen.getByText('mail.example · a•••e')).toBeTruthy();
    expect(screen.getByText('无网址 · 无用户名')).toBeTruthy();
    expect(screen.getByText('需修正')).toBeTruthy();
    expect(screen.getByText('第 2 行：记录缺少标题')).toBeTruthy();
    // KeePass XML carries no groups: the user is told which road keeps them.
    expect(screen.getByText(/KeePass XML 导入不读取分组/)).toBeTruthy();
    // Outside CSV a further column comes in as a custom field, as suggested.
    expect((screen.getByLabelText('extra_col 目标字段') as HTMLSelectElement).value).toBe('custom_field');
    expect(app.button('确认并事务导入').disabled).toBe(true);
  });

  it('a merge on a conflicting row is not ready; keep_both after a new dry run imports and reloads', async () => {
    const app = setup();
    await previewed(app);
    // A CSV file's further column is ignored unless the user keeps it.
    expect((screen.getByLabelText('extra_col 目标字段') as HTMLSelectElement).value).toBe('ignore');
    expect(screen.getByText(/CSV 中无法识别的列默认忽略/)).toBeTruthy();
    fireEvent.click(app.button('执行 dry-run'));
    const row = await screen.findByLabelText('Shop 重复项处理');
    expect(screen.getByText('匹配现有：Old shop · 用户名相同但网站不同')).toBeTruthy();
    expect(screen.getByText('存在敏感字段冲突，不能静默合并')).toBeTruthy();
    expect(app.button('确认并事务导入').disabled).toBe(false);

    fireEvent.change(row, { target: { value: 'merge' } });
    // A decision discards the last dry run: the user has to run it again, and is told so.
    expect(screen.queryByLabelText('Shop 重复项处理')).toBeNull();
    expect(app.button('确认并事务导入').disabled).toBe(true);
    expect(screen.getByRole('alert')).toHaveTextContent('导入设置已更改，上次的 dry-run 结果已失效。请重新执行 dry-run 后再确认导入。');
    fireEvent.click(app.button('执行 dry-run'));
    await screen.findByText('仍有敏感字段冲突，请改为跳过、覆盖或保留两份后重新 dry-run。');
    expect(app.button('确认并事务导入').disabled).toBe(true);

    fireEvent.change(screen.getByLabelText('Shop 重复项处理'), { target: { value: 'keep_both' } });
    fireEvent.click(app.button('执行 dry-run'));
    await screen.findByText('dry-run 完成，候选数据校验通过，可以确认导入。');
    const reloads = app.calls('get_vault_data').length;
    fireEvent.click(app.button('确认并事务导入'));
    await screen.findByText('导入完成');
    expect(screen.getByText('Chrome CSV：成功 2，跳过 0，无效 1。')).toBeTruthy();
    expect(screen.queryByText('字段映射')).toBeNull();
    expect(app.calls('get_vault_data').length).toBe(reloads + 1);

    const [plan] = app.calls('execute_import') as Array<{ request: Record<string, unknown> }>;
    expect(plan.request).toEqual({
      session_id: 's-1',
      mappings: [
        { source_field: 'name', target_field: 'title' },
        { source_field: 'password', target_field: 'password' },
        { source_field: 'extra_col', target_field: 'ignore' },
      ],
      default_duplicate_action: 'skip',
      duplicate_decisions: [{ import_index: 2, action: 'keep_both' }],
      target_category_id: '',
      target_template_id: '',
      target_project_id: '',
    });
  });

  it.each([
    ['目标类目', 'c1'],
    ['目标模板', 't1'],
    ['目标项目', 'p1'],
    ['同类重复项默认处理', 'overwrite'],
  ])('changing %s after a dry run disables the import until the next one', async (label, value) => {
    const app = setup({
      categories: [{ id: 'c1', name: '网站', default_template_id: 't1' }],
      templates: [{ id: 't1', name: '网站账号', type: 'website', fields: [] }],
      projects: [{ id: 'p1', name: '迁移' }],
    });
    await previewed(app);
    fireEvent.click(app.button('执行 dry-run'));
    await screen.findByText('dry-run 完成，候选数据校验通过，可以确认导入。');
    // Rows show the template's name, not its type.
    expect(screen.getAllByText('目标模板：网站账号')).toHaveLength(3);
    fireEvent.change(screen.getByLabelText(label), { target: { value } });
    expect(app.button('确认并事务导入').disabled).toBe(true);
    expect(screen.queryByText('dry-run 完成，候选数据校验通过，可以确认导入。')).toBeNull();
    expect(screen.getByText(/请重新执行 dry-run 后再确认导入/)).toBeTruthy();
  });

  it('changing the source or clearing drops the preview here and in the back end', async () => {
    const app = setup();
    await previewed(app);
    fireEvent.change(screen.getByLabelText('导入来源'), { target: { value: 'generic_csv' } });
    expect(screen.queryByText('字段映射')).toBeNull();
    expect(app.calls('clear_import_preview')).toHaveLength(1);
    fireEvent.click(app.button('选择本地文件'));
    await screen.findByText('字段映射');
    fireEvent.click(app.button('清除预览'));
    expect(screen.queryByText('字段映射')).toBeNull();
    expect(app.calls('clear_import_preview')).toHaveLength(2);
  });

  it('shows each failure where its step is, mapped', async () => {
    const app = setup({}, { prepare_import_preview: () => { throw 'import_encoding_unsupported'; } });
    app.open('导入、导出与迁移');
    fireEvent.click(screen.getByRole('checkbox', { name: '我了解明文文件风险，并确认当前环境安全' }));
    fireEvent.click(app.button('选择本地文件'));
    expect((await screen.findByRole('alert')).textContent).toBe('文件编码无法安全识别，请导出为 UTF-8、UTF-8 BOM 或 UTF-16。');

    app.backend.handle('prepare_import_preview', () => PREVIEW);
    app.backend.handle('dry_run_import', () => { throw 'import_session_expired'; });
    fireEvent.click(app.button('选择本地文件'));
    await screen.findByText('字段映射');
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(app.button('执行 dry-run'));
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('导入预览已过期，请重新选择文件。');
    expect(alert.closest('section')?.getAttribute('aria-label')).toBe('重复项与执行预演');
  });

  it('a failed import keeps the preview and the dry run for another try', async () => {
    const app = setup({}, { execute_import: () => { throw 'import_rollback_failed'; } });
    await previewed(app);
    fireEvent.click(app.button('执行 dry-run'));
    await screen.findByText('dry-run 完成，候选数据校验通过，可以确认导入。');
    fireEvent.click(app.button('确认并事务导入'));
    expect((await screen.findByRole('alert')).textContent).toBe('导入失败且自动回滚未完成。请不要继续操作，使用导入前加密恢复点恢复。');
    expect(screen.getByText('字段映射')).toBeTruthy();
    expect(app.button('确认并事务导入').disabled).toBe(false);
    expect(screen.queryByText('导入完成')).toBeNull();
  });

  it('while a file is read every step of the centre waits', async () => {
    let release: (value: unknown) => void = () => {};
    const app = setup({}, { prepare_import_preview: () => new Promise((resolve) => (release = resolve)) });
    app.open('导入、导出与迁移');
    fireEvent.click(screen.getByRole('checkbox', { name: '我了解明文文件风险，并确认当前环境安全' }));
    fireEvent.click(screen.getByRole('checkbox', { name: '我确认要导出当前保险箱的全部明文记录' }));
    fireEvent.change(screen.getByLabelText('再次输入主密码'), { target: { value: 'pw' } });
    fireEvent.click(app.button('选择本地文件'));
    const reading = await screen.findByRole('button', { name: '正在安全读取...' });
    expect((reading as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('正在本机解析和校验文件，请不要关闭保险箱。')).toBeTruthy();
    expect(app.button('选择路径并导出明文 CSV').disabled).toBe(true);
    expect((screen.getByLabelText('导入来源') as HTMLSelectElement).disabled).toBe(true);
    await act(async () => release(PREVIEW));
    await screen.findByText('字段映射');
    expect(app.button('选择本地文件').disabled).toBe(false);
    expect(app.button('选择路径并导出明文 CSV').disabled).toBe(false);
  });

  it('a cancelled file dialog reads nothing', async () => {
    const app = setup({}, { 'shell:open_dialog': () => null });
    app.open('导入、导出与迁移');
    fireEvent.click(screen.getByRole('checkbox', { name: '我了解明文文件风险，并确认当前环境安全' }));
    fireEvent.click(app.button('选择本地文件'));
    await waitFor(() => expect(app.calls('shell:open_dialog')).toHaveLength(1));
    expect(app.calls('prepare_import_preview')).toEqual([]);
  });

  it('a lock drops the preview and the export password; leaving the page forgets the session', async () => {
    const app = setup();
    await previewed(app);
    fireEvent.change(screen.getByLabelText('再次输入主密码'), { target: { value: 'typed secret' } });
    const centreStore = () => screen.getByLabelText('再次输入主密码') as HTMLInputElement;
    await act(() => app.root.resetVaultSession());
    expect(screen.queryByText('字段映射')).toBeNull();
    expect(centreStore().value).toBe('');
    const cleared = app.calls('clear_import_preview').length;
    app.open('导入、导出与迁移');
    expect(app.calls('clear_import_preview')).toHaveLength(cleared + 1);
  });
});

describe('the plaintext export', () => {
  it('needs the confirmation, the password and in remote mode six code characters', async () => {
    const app = setup({ remote_unlock: { enabled: true } });
    app.open('导入、导出与迁移');
    const exportButton = () => app.button('选择路径并导出明文 CSV');
    expect(exportButton().disabled).toBe(true);
    fireEvent.click(screen.getByRole('checkbox', { name: '我确认要导出当前保险箱的全部明文记录' }));
    fireEvent.change(screen.getByLabelText('再次输入主密码'), { target: { value: 'pw' } });
    fireEvent.change(screen.getByLabelText('Google Authenticator 6 位验证码'), { target: { value: '12345' } });
    expect(exportButton().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Google Authenticator 6 位验证码'), { target: { value: '123456' } });
    expect(exportButton().disabled).toBe(false);
    fireEvent.click(exportButton());
    await screen.findByText('已导出 7 条记录。该文件包含明文敏感数据，请在使用后安全删除。');
    expect(app.calls('shell:save_dialog')).toEqual([
      { title: '选择明文 CSV 导出位置', defaultPath: 'Tessaryn-export.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] },
    ]);
    expect(app.calls('export_plaintext_csv')).toEqual([
      { exportPath: '/home/me/out.csv', currentPassword: 'pw', remoteTotpCode: '123456', confirmExportAll: true },
    ]);
    expect((screen.getByLabelText('再次输入主密码') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('Google Authenticator 6 位验证码') as HTMLInputElement).value).toBe('');
    expect((screen.getByRole('checkbox', { name: '我确认要导出当前保险箱的全部明文记录' }) as HTMLInputElement).checked).toBe(false);
  });

  it('a refusal is shown mapped and keeps the password; a cancelled dialog sends nothing', async () => {
    const app = setup({}, { export_plaintext_csv: () => { throw '当前主密码不正确'; } });
    app.open('导入、导出与迁移');
    fireEvent.click(screen.getByRole('checkbox', { name: '我确认要导出当前保险箱的全部明文记录' }));
    fireEvent.change(screen.getByLabelText('再次输入主密码'), { target: { value: 'wrong' } });
    fireEvent.click(app.button('选择路径并导出明文 CSV'));
    expect((await screen.findByRole('alert')).textContent).toBe('当前主密码不正确');
    expect((screen.getByLabelText('再次输入主密码') as HTMLInputElement).value).toBe('wrong');

    app.backend.handle('shell:save_dialog', () => null);
    const sent = app.calls('export_plaintext_csv').length;
    fireEvent.click(app.button('选择路径并导出明文 CSV'));
    await waitFor(() => expect(app.calls('shell:save_dialog')).toHaveLength(2));
    expect(app.calls('export_plaintext_csv')).toHaveLength(sent);
  });
});

describe('the encrypted-backup controls', () => {
  const ENTRY = {
    path: `${VAULT_DIR}/vault-backups/vault-20260101-000000.000-x.enc`,
    blake3_hash: '0123456789abcdef'.repeat(4),
    size_bytes: 4096,
    created_at: '2026-01-01T00:00:00+00:00',
  };

  it('opening the section twice in a row lists once: the second click closes it', () => {
    const app = setup();
    app.open('本地安全备份');
    app.open('本地安全备份');
    expect(app.calls('list_encrypted_backups')).toEqual([{ backupDir: '' }]);
  });

  it('offers the export beside the vault file, not in the working folder', async () => {
    const app = setup();
    app.open('本地安全备份');
    const field = screen.getByLabelText(/^导出到/) as HTMLInputElement;
    expect(field.value).toMatch(new RegExp(`^${VAULT_DIR}/vault-backup-\\d{4}(-\\d{2}){5}\\.enc$`));
    fireEvent.change(field, { target: { value: '' } });
    fireEvent.click(app.button('导出备份'));
    expect(app.state().status).toBe('请填写备份导出路径');
    fireEvent.click(app.button('选择位置'));
    await waitFor(() => expect(app.calls('shell:save_dialog')).toHaveLength(1));
    const [asked] = app.calls('shell:save_dialog') as Array<{ defaultPath: string; filters: unknown }>;
    expect(asked.defaultPath.startsWith(`${VAULT_DIR}/vault-backup-`)).toBe(true);
    expect(asked.filters).toEqual([{ name: 'Tessaryn encrypted backup', extensions: ['enc'] }]);
    await waitFor(() => expect(field.value).toBe('/home/me/out.csv'));
  });

  it('exports and creates versions with their size and hash; the list shows each entry', async () => {
    let listed: unknown[] = [];
    const app = setup({}, {
      export_encrypted_backup: () => ENTRY,
      create_versioned_backup: () => {
        listed = [ENTRY];
        return ENTRY;
      },
      list_encrypted_backups: () => listed,
    });
    app.open('本地安全备份');
    fireEvent.click(app.button('导出备份'));
    await waitFor(() => expect(app.state().status).toBe('备份已导出：4096 bytes，hash 0123456789ab'));
    expect(screen.getByText('暂无版本备份。创建后会自动保留最近 30 个安全副本。')).toBeTruthy();
    fireEvent.click(app.button('创建版本备份'));
    await screen.findByText('4.0 KB · 0123456789ab');
    expect(app.state().status).toBe('已创建加密版本备份：4096 bytes，hash 0123456789ab');
    expect(screen.getByText(ENTRY.path)).toBeTruthy();
  });

  it('a restore leaves through the one lock reset: unlock phase, empty view, clipboard emptied', async () => {
    const app = setup({}, { list_encrypted_backups: () => [ENTRY], restore_encrypted_backup: () => ENTRY });
    await app.root.clipboard.copy('copied secret');
    app.open('本地安全备份');
    fireEvent.click(await screen.findByRole('button', { name: '恢复' }));
    expect(screen.getByText('将用选中的备份替换当前保险箱，并立即锁定。此操作不可撤销。')).toBeTruthy();
    fireEvent.click(app.button('恢复并锁定'));
    await waitFor(() => expect(app.state().phase).toBe('unlock'));
    expect(app.calls('restore_encrypted_backup')).toEqual([{ backupPath: ENTRY.path, vaultPath: DEFAULT_PATH }]);
    expect(app.state().status).toBe('已恢复备份版本：hash 0123456789ab，请重新解锁');
    expect(app.state().vaultView.records).toEqual([]);
    expect(app.calls('shell:clipboard_write_text').at(-1)).toEqual({ text: '' });
    expect(app.features.backups.store.get().backupVersions).toEqual([]);
  });

  it('a refused restore stays in the vault', async () => {
    const app = setup({}, { restore_encrypted_backup: () => { throw '备份文件不是有效的加密保险库'; } });
    app.open('本地安全备份');
    fireEvent.click(app.button('恢复备份'));
    expect(app.state().status).toBe('请填写备份恢复路径');
    fireEvent.click(app.button('选择备份'));
    await waitFor(() => expect((screen.getByLabelText(/^从备份恢复/) as HTMLInputElement).value).toBe('/home/me/chrome.csv'));
    fireEvent.click(app.button('恢复备份'));
    expect(screen.getByText('将用所选备份替换当前保险箱，并立即锁定。此操作不可撤销，请确认已保存当前数据。')).toBeTruthy();
    fireEvent.click(app.button('恢复并锁定'));
    await waitFor(() => expect(app.state().status).toBe('恢复失败：请选择有效备份'));
    expect(app.state().phase).toBe('unlocked');
  });

  it('a backup refused for its older key header says so and what to take instead', async () => {
    const refusal = '备份文件的密钥头比本机已知的旧（来自主密码更改之前），已拒绝恢复，本机保险库未改动。请选择主密码更改之后的备份。';
    const app = setup({}, { list_encrypted_backups: () => [ENTRY], restore_encrypted_backup: () => { throw refusal; } });
    app.open('本地安全备份');
    fireEvent.click(await screen.findByRole('button', { name: '恢复' }));
    fireEvent.click(app.button('恢复并锁定'));
    await waitFor(() => expect(app.state().status).toBe(refusal));
    expect(app.state().phase).toBe('unlocked');
  });

  it('a new folder is saved when the field is left, and the list is read for it', async () => {
    const app = setup();
    app.open('本地安全备份');
    const field = screen.getByLabelText(/^版本备份目录/);
    fireEvent.change(field, { target: { value: '/data/backups' } });
    fireEvent.blur(field);
    await waitFor(() => expect(app.state().status).toBe('自动备份设置已加密保存'));
    const [save] = app.calls('save_backup_settings') as Array<{ settings: { local: { backup_dir: string } } }>;
    expect(save.settings.local.backup_dir).toBe('/data/backups');
    await waitFor(() => expect(app.calls('list_encrypted_backups').at(-1)).toEqual({ backupDir: '/data/backups' }));
    fireEvent.blur(field);
    expect(app.calls('save_backup_settings')).toHaveLength(1);
  });

  it('the list follows record saves and deletes quietly; a list asked for before a lock is not shown', async () => {
    let release: (value: unknown) => void = () => {};
    const app = setup(
      {
        templates: [{ id: 't1', name: '网站账号', type: 'website', fields: [{ key: 'title', label: '标题', field_type: 'text', required: true }] }],
        categories: [{ id: 'c1', name: '网站', default_template_id: 't1' }],
      },
      {
        list_encrypted_backups: () => [ENTRY],
        add_record: ({ record }) => ({ ...(record as object), id: 'r2' }),
        delete_record: () => null,
      },
    );
    const records = app.features.records;
    await act(() => records.onNewRecord());
    records.onFieldChange('title', 'New');
    await act(() => records.onSubmit());
    expect(app.state().status).toMatch(/^记录已加密保存/);
    await waitFor(() => expect(app.calls('list_encrypted_backups')).toHaveLength(1));
    expect(app.features.backups.store.get().backupVersions).toEqual([ENTRY]);

    records.onDelete(normalizeVaultView({ records: [{ id: 'r1', title: 'Old shop' }] }).records[0]);
    await act(async () => {
      await app.state().confirmDialog?.onConfirm();
    });
    await waitFor(() => expect(app.calls('list_encrypted_backups')).toHaveLength(2));

    app.backend.handle('list_encrypted_backups', () => new Promise((resolve) => (release = resolve)));
    const late = app.features.backups.refreshQuietly();
    await act(() => app.root.resetVaultSession());
    release([ENTRY, ENTRY]);
    await late;
    expect(app.features.backups.store.get().backupVersions).toEqual([]);
  });
});
