import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { handleCloseRequest } from '../lock/closeWindow';
import { PREF_KEYS } from '../prefs/preferences';
import { SAVE_FOLLOW_UP_FAILED } from './editorFlow';
import { deferred } from '../testApp';
import { plainRecord, rawView, setupRoot } from './testFixture';

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-07-01T08:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

const settle = () => vi.advanceTimersByTimeAsync(0);

function setup(handlers: Parameters<typeof setupRoot>[0] = {}) {
  const env = setupRoot({
    reveal_sensitive_field: () => 'hunter2',
    copy_sensitive_field: () => 'hunter2',
    save_draft: ({ draft }) => ({ ...(draft as object), id: (draft as { id: string }).id || 'd1', updated_at: 'now' }),
    delete_draft: () => null,
    ...handlers,
  });
  const flows = env.records;
  const record = () => env.state().vaultView.records[0];
  const confirm = async () => {
    const dialog = env.state().confirmDialog;
    if (!dialog) throw new Error('no confirmation shown');
    const answer = await dialog.onConfirm();
    if (answer !== false) env.root.closeConfirm();
    await settle();
  };
  return { ...env, flows, record, confirm };
}

describe('reveal and copy', () => {
  it('shows a revealed value after the confirmation and hides it after the chosen seconds', async () => {
    const { flows, record, confirm, calls, editor } = setup();
    flows.onReveal(record(), 'password');
    expect(calls('reveal_sensitive_field')).toEqual([]);
    await confirm();
    expect(calls('reveal_sensitive_field')).toEqual([{ recordId: 'r1', fieldKey: 'password' }]);
    expect(editor().revealedValues).toEqual({ 'r1:password': 'hunter2' });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(editor().revealedValues).toEqual({ 'r1:password': 'hunter2' });
    await vi.advanceTimersByTimeAsync(1);
    expect(editor().revealedValues).toEqual({});
  });

  it.each([
    ['clears it when it still holds the copy', null, '', '剪贴板已清理'],
    ['leaves it when another program copied since', 'other text', 'other text', '剪贴板内容已更改，无需清理'],
  ])('copying %s', async (_name, copiedMeanwhile, expected, message) => {
    const { flows, record, clipboard, state, root } = setup();
    await flows.onCopy(record(), 'password');
    expect(clipboard.text).toBe('hunter2');
    expect(state().status).toBe('已复制，30 秒后清空剪贴板');
    expect(root.clipboard.store.get().clearDeadline).toBe(Date.now() + 30_000);
    if (copiedMeanwhile !== null) clipboard.text = copiedMeanwhile;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(clipboard.text).toBe(expected);
    expect(state().status).toBe(message);
    expect(root.clipboard.store.get().clearDeadline).toBe(0);
  });

  it('a second copy cancels the first clearing; only the second is cleared', async () => {
    const values = ['first', 'second'];
    const { flows, record, clipboard, calls } = setup({ copy_sensitive_field: () => values.shift() });
    await flows.onCopy(record(), 'password');
    await vi.advanceTimersByTimeAsync(20_000);
    await flows.onCopy(record(), 'password');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(clipboard.text).toBe('second');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(clipboard.text).toBe('');
    expect(calls('shell:clipboard_read_text')).toHaveLength(1);
  });
});

describe('the connect button', () => {
  // Only the client's start can fail: a terminal emulator for SSH (ssh runs inside it), xfreerdp
  // for remote desktop. The texts name this platform's tools and no other's.
  it.each([
    ['ssh', null, '已打开 SSH 连接窗口。密码或私钥不会进入命令行，请按需复制使用。'],
    ['ssh', 'ssh_client_unavailable', '无法打开 SSH，请确认已安装终端模拟器（x-terminal-emulator 或 xterm），并检查主机和端口。'],
    ['rdp', null, '已打开 xfreerdp 远程桌面。密码不会自动填入，请按需复制密码。'],
    ['rdp', 'rdp_client_unavailable', '无法打开远程桌面，请确认已安装 xfreerdp，并检查主机和端口。'],
  ])('%s answering %s says "%s"', async (protocol, failure, text) => {
    const { flows, record, calls, state } = setup({
      launch_server_connection: () => {
        if (failure) throw new Error(failure);
        return `${protocol}_opened`;
      },
    });
    const server = { ...record(), fields: { ...record().fields, host: 'srv.example', protocol, port: '2222', username: 'ops' } };
    await flows.onConnect(server);
    expect(calls('launch_server_connection')).toEqual([{ input: { protocol, host: 'srv.example', port: '2222', username: 'ops' } }]);
    expect(state().status).toBe(text);
    expect(text).not.toMatch(/Windows|mstsc|OpenSSH 客户端/);
  });
});

describe('saving', () => {
  it('keeps the fields the template does not name when an edit is saved', async () => {
    const { flows, record, calls, editor } = setup({ update_record: ({ record }) => record });
    await flows.onEdit(record());
    expect(editor().editorOpen).toBe(true);
    flows.onFieldChange('username', 'you');
    await flows.onSubmit();
    const [{ record: sent }] = calls('update_record') as Array<{ record: { fields: Record<string, string> } }>;
    expect(sent.fields).toEqual({ ...plainRecord().fields, username: 'you', expires_at: '' });
    expect(Object.keys(sent.fields).some((k) => k.startsWith('__tessaryn'))).toBe(false);
    expect(editor().editorOpen).toBe(false);
  });

  it('after add_record answered, a failing reload reports itself and a retry updates instead of adding again', async () => {
    let failReload = true;
    const { flows, calls, state, editor } = setup({
      add_record: ({ record }) => ({ ...(record as object), id: 'new-1', created_at: 'c', updated_at: 'u' }),
      update_record: ({ record }) => record,
      get_vault_data: () => {
        if (failReload) throw 'network: offline';
        return rawView();
      },
    });
    await flows.onNewRecord();
    flows.onFieldChange('title', 'New one');
    await flows.onSubmit();
    expect(calls('add_record')).toHaveLength(1);
    expect(state().status).toBe(SAVE_FOLLOW_UP_FAILED);
    expect(editor().editorOpen).toBe(true);
    expect(editor().form.id).toBe('new-1');

    failReload = false;
    await flows.onSubmit();
    expect(calls('add_record')).toHaveLength(1);
    expect(calls('update_record')).toEqual([
      { record: expect.objectContaining({ id: 'new-1', title: 'New one', created_at: 'c', updated_at: 'u' }) },
    ]);
    expect(state().status).toBe('记录已加密保存');
  });

  it.each([
    ['goes up in the round the save starts', () => ({ status: 'uploaded', message: 'x' }), false, '记录已加密保存；远程版本已自动备份'],
    ['cannot go up', () => Promise.reject('network: connection refused'), true, '记录已加密保存；远程版本待网络恢复后自动补传'],
  ])('a synced vault\'s on-change remote backup that %s is reported as it stands', async (_name, round, stillPending, shown) => {
    const synced = (pending: boolean) => ({
      ...rawView(),
      server_sync: { enabled: true, automatic: true, totp_bound: true, status: 'synced' },
      backup_settings: { remote: { enabled: true, automatic: true, trigger: 'on_change', pending } },
    });
    let pending = false;
    const { flows, state } = setup({
      add_record: ({ record }) => {
        pending = true;
        return { ...(record as object), id: 'r9' };
      },
      get_vault_data: () => synced(pending),
      server_sync_auto: () => {
        const answer = round();
        if (!stillPending) pending = false;
        return answer;
      },
    });
    await flows.onNewRecord();
    flows.onFieldChange('title', '新的');
    await flows.onSubmit();
    await settle();
    expect(state().status).toBe(shown);
  });

  it('a refused record command leaves the editor open as typed', async () => {
    const { flows, state, editor } = setup({ add_record: () => { throw '类目不存在'; } });
    await flows.onNewRecord();
    flows.onFieldChange('title', 'X');
    await flows.onSubmit();
    expect(state().status).toBe('记录保存失败');
    expect(editor().editorOpen).toBe(true);
    expect(editor().form.fields.title).toBe('X');
  });
});

describe('draft autosave and leaving unsaved', () => {
  it('writes a draft 2 s after the last change, and withdraws it when the change is undone', async () => {
    const { flows, record, calls, state, editor } = setup();
    await flows.onEdit(record());
    flows.onFieldChange('username', 'y');
    await vi.advanceTimersByTimeAsync(1500);
    flows.onFieldChange('username', 'yo');
    await vi.advanceTimersByTimeAsync(1999);
    expect(calls('save_draft')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls('save_draft')).toEqual([
      { draft: expect.objectContaining({ id: '', source_record_id: 'r1', fields: expect.objectContaining({ username: 'yo', imported_note: 'keep me' }) }) },
    ]);
    expect(editor().currentDraftId).toBe('d1');
    expect(state().status).toBe('未完成内容已加密保存');
    expect(state().vaultView.drafts).toEqual([expect.objectContaining({ id: 'd1', fields: {} })]);

    flows.onFieldChange('username', 'me');
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls('delete_draft')).toEqual([{ draftId: 'd1' }]);
    expect(state().status).toBe('修改已撤回，未完成记录已清除');
    expect(state().vaultView.drafts).toEqual([]);
  });

  it.each([
    ['a save answered', 'save', (d: ReturnType<typeof deferred<unknown>>) => d.resolve({ id: 'd1', updated_at: 'now' })],
    ['a save refused', 'save', (d: ReturnType<typeof deferred<unknown>>) => d.reject('device_store_write_failed')],
    ['a withdrawal refused', 'withdraw', (d: ReturnType<typeof deferred<unknown>>) => d.reject('device_store_write_failed')],
  ])('%s after a lock is dropped: no clean-up is sent and the lock screen shows no autosave text', async (_name, held, settleIt) => {
    const pending = deferred<unknown>();
    const { root, flows, record, calls, state } = setup(
      held === 'save'
        ? { save_draft: () => pending.promise }
        : { save_draft: () => ({ id: 'd1', updated_at: 'now' }), delete_draft: () => pending.promise },
    );
    await flows.onEdit(record());
    flows.onFieldChange('username', 'changed');
    await vi.advanceTimersByTimeAsync(2000);
    if (held === 'withdraw') {
      // Undone after the draft was written: the withdrawal is what is in flight at the lock.
      flows.onFieldChange('username', record().fields.username ?? '');
      await vi.advanceTimersByTimeAsync(2000);
      expect(calls('delete_draft')).toHaveLength(1);
    }
    expect(calls('save_draft')).toHaveLength(1);
    await root.performLock();
    expect(state()).toMatchObject({ phase: 'unlock', status: '保险库已锁定' });
    settleIt(pending);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls('delete_draft')).toHaveLength(held === 'withdraw' ? 1 : 0);
    expect(state().phase).toBe('unlock');
    expect(state().status).not.toContain('未完成');
    expect(state().vaultView.drafts).toEqual([]);
  });

  it('does not touch a resumed draft until something changes', async () => {
    const { flows, calls } = setup({ get_draft_for_edit: () => ({ id: 'd9', source_record_id: '', category_id: 'c-web', template_id: 't-login', title: 'T', fields: { title: 'T' } }) });
    await flows.onResumeDraft('d9');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls('save_draft')).toEqual([]);
    expect(calls('delete_draft')).toEqual([]);
    flows.onFieldChange('username', 'x');
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls('save_draft')[0]).toEqual({ draft: expect.objectContaining({ id: 'd9' }) });
  });

  it('saves the pending draft before saying so, then leaves after the confirmation', async () => {
    const { root, flows, record, calls, state, confirm, editor } = setup();
    await flows.onEdit(record());
    flows.onFieldChange('username', 'changed');
    const action = vi.fn();
    await root.confirmLeaveUnsaved(action);
    expect(calls('save_draft')).toHaveLength(1);
    expect(state().confirmDialog?.message).toContain('已自动加密保存到未完成记录');
    await confirm();
    expect(action).toHaveBeenCalledOnce();
    expect(editor().editorOpen).toBe(false);
  });

  it('says the record was not kept when the draft could not be written, and leaves only once confirmed', async () => {
    const { root, flows, record, state, editor } = setup({ save_draft: () => { throw 'device_store_write_failed'; } });
    await flows.onEdit(record());
    flows.onFieldChange('username', 'changed');
    const action = vi.fn();
    await root.confirmLeaveUnsaved(action);
    expect(state().confirmDialog).toMatchObject({ title: '内容尚未保存', confirmText: '继续', message: '当前记录尚未正式保存。继续操作会丢弃刚填写的内容。' });
    expect(state().status).toBe('未完成内容自动保存失败，请先保持当前页面');
    expect(action).not.toHaveBeenCalled();
    expect(editor()).toMatchObject({ editorOpen: true, form: expect.objectContaining({ fields: expect.objectContaining({ username: 'changed' }) }) });
    await state().confirmDialog!.onConfirm();
    expect(action).toHaveBeenCalledOnce();
    expect(editor().editorOpen).toBe(false);
  });

  it('saving the record deletes its bound draft', async () => {
    const { flows, record, calls, editor } = setup({ update_record: ({ record }) => record });
    await flows.onEdit(record());
    flows.onFieldChange('username', 'z');
    await vi.advanceTimersByTimeAsync(2000);
    await flows.onSubmit();
    expect(calls('delete_draft')).toEqual([{ draftId: 'd1' }]);
    expect(editor().currentDraftId).toBe('');
  });
});

describe('lists', () => {
  it('a failed purge keeps the confirmation open and the list unchanged', async () => {
    const { flows, state, calls } = setup({ permanently_delete_recycle_bin_record: () => { throw 'x'; } });
    flows.onPurgeEntry({ id: 'e1', title: 'Old' });
    const answer = await state().confirmDialog!.onConfirm();
    expect(answer).toBe(false);
    expect(calls('get_vault_data')).toEqual([]);
  });

  it('restoring selects the restored record in the records view', async () => {
    const { flows, state, confirm } = setup({ restore_recycle_bin_record: () => rawView().records[0] });
    state();
    flows.onRestoreEntry({ id: 'e1', title: 'Mail' });
    await confirm();
    expect(state().currentView).toBe('records');
    expect(state().selectedId).toBe('r1');
    expect(state().status).toBe('记录已恢复');
  });
});

describe('locking', () => {
  it('drops revealed values, the editor and the generator, and empties a clipboard still holding the copy', async () => {
    const { root, flows, record, confirm, state, clipboard, editor } = setup({ lock_vault_session: () => ({ app_lock_required: false }) });
    await flows.onCopy(record(), 'password');
    flows.onReveal(record(), 'password');
    await confirm();
    await flows.onEdit(record());
    root.store.set({ generatorOpen: true, generatorTarget: { fieldKey: 'password' } });
    await root.performLock();
    await settle();
    expect(editor()).toMatchObject({ revealedValues: {}, editorOpen: false });
    expect(state()).toMatchObject({ generatorOpen: false, generatorTarget: null });
    expect(root.clipboard.store.get().clearDeadline).toBe(0);
    expect(clipboard.text).toBe('');
    expect(editor().form.id).toBe('');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(state().status).not.toBe('剪贴板已清理');
  });
});

describe('the lock button with unsaved work the draft cannot keep', () => {
  type Env = ReturnType<typeof setup>;
  const clearEveryField = (env: Env) => {
    for (const key of Object.keys(env.editor().form.fields)) env.flows.onFieldChange(key, '');
  };
  it.each([
    ['a new record with only 收藏 ticked', {}, async (env: Env) => {
      await env.flows.onNewRecord();
      env.flows.setForm({ favorite: true });
    }],
    ['a new record with only tags', {}, async (env: Env) => {
      await env.flows.onNewRecord();
      env.flows.setForm({ tagsText: 'bank, work' });
    }],
    ['an existing record with every field cleared', {}, async (env: Env) => {
      await env.flows.onEdit(env.record());
      clearEveryField(env);
    }],
    ['an edit whose save_draft fails', { save_draft: () => { throw 'device_store_write_failed'; } }, async (env: Env) => {
      await env.flows.onEdit(env.record());
      env.flows.onFieldChange('username', 'changed');
    }],
  ] as const)('%s: the confirmation, then "继续" locks', async (_name, handlers, edit) => {
    const env = setup({ ...handlers, delete_draft: () => null });
    await edit(env);
    expect(env.root.dirtyFlags().recordEditor).toBe(true);
    await env.features.workspace.actions.onLock();
    const dialog = env.state().confirmDialog;
    expect(dialog).toMatchObject({ title: '内容尚未保存', confirmText: '继续', message: '当前记录尚未正式保存。继续操作会丢弃刚填写的内容。' });
    expect(env.calls('lock_vault_session')).toEqual([]);
    expect(env.state().phase).toBe('unlocked');
    await dialog!.onConfirm();
    expect(env.calls('lock_vault_session')).toHaveLength(1);
    expect(env.state()).toMatchObject({ phase: 'unlock', status: '保险库已锁定' });
    expect(env.editor()).toMatchObject({ editorOpen: false, form: expect.objectContaining({ id: '', title: '' }) });
  });

  it('a kept draft is named in the confirmation, and the idle lock never asks', async () => {
    const env = setup();
    await env.flows.onEdit(env.record());
    env.flows.onFieldChange('username', 'changed');
    await env.features.workspace.actions.onLock();
    expect(env.state().confirmDialog?.message).toBe('当前记录尚未正式保存，已自动加密保存到未完成记录。继续操作后可从未完成记录恢复。');
    env.root.closeConfirm();
    await env.root.performLock('已因 5 分钟无操作自动锁定');
    expect(env.state()).toMatchObject({ phase: 'unlock', confirmDialog: null });
  });
});

describe('closing the window with an edit open', () => {
  it.each([
    ['writes the draft first and then names it', {}, '当前记录尚未正式保存，已自动加密保存到未完成记录。关闭后可再次打开继续编辑。'],
    [
      'never claims a draft whose writing failed',
      { save_draft: () => { throw 'device_store_write_failed'; } },
      '当前记录尚未正式保存。关闭软件会丢弃刚填写的内容。',
    ],
  ] as const)('%s', async (_name, handlers, message) => {
    window.localStorage.setItem(PREF_KEYS.closeToTray, 'false');
    const env = setup({ ...handlers, quit_tessaryn_app: () => null });
    await env.flows.onEdit(env.record());
    env.flows.onFieldChange('username', 'changed');
    await handleCloseRequest(env.root);
    // Asked at once, not 2 s later when the autosave would have run.
    expect(env.calls('save_draft')).toHaveLength(1);
    expect(env.state().confirmDialog).toMatchObject({ title: '内容尚未保存', confirmText: '关闭', tone: 'danger', message });
    expect(env.calls('quit_tessaryn_app')).toEqual([]);
    await env.state().confirmDialog!.onConfirm();
    expect(env.calls('quit_tessaryn_app')).toHaveLength(1);
  });
});

describe('choosing a template in the editor', () => {
  it('moves a new record to the category whose default the template is, and leaves a category that has it', () => {
    const { flows, editor, root } = setup();
    const view = root.store.get().vaultView;
    root.store.set({
      vaultView: {
        ...view,
        categories: view.categories.map((c) => (c.id === 'c-wallet' ? { ...c, default_template_id: 't-wallet' } : c)),
      },
    });
    flows.onNewRecord();
    flows.onCategoryChange('c-web');
    expect(editor().form).toMatchObject({ category_id: 'c-web', template_id: 't-login' });
    flows.onTemplateChange('t-wallet');
    expect(editor().form).toMatchObject({ category_id: 'c-wallet', template_id: 't-wallet' });
    // A template that no category has as its default leaves the category chosen.
    flows.onCategoryChange('c-web');
    root.store.set({ vaultView: { ...root.store.get().vaultView, categories: view.categories } });
    flows.onTemplateChange('t-wallet');
    expect(editor().form).toMatchObject({ category_id: 'c-web', template_id: 't-wallet' });
  });
});
