import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandHandler } from '../bridge/memory';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { FormDialog } from '../components/FormDialog';
import { useStore } from '../state/useStore';
import { createTestApp } from '../testApp';
import { CODE_REQUIRED } from './flows';
import { ServerSyncBlock } from './ServerSyncBlock';

const NOW = new Date('2025-03-01T08:00:00Z').getTime();
const CODE_FIELD = '恢复、下载或覆盖时使用的 Google Authenticator 6 位验证码';
const CONFLICT_CODE_FIELD = '处理冲突使用的 Google Authenticator 6 位验证码';

type Raw = Record<string, unknown>;

const boundVault = (sync: Raw = {}): Raw => ({
  vault_id: 'v1',
  server_sync: {
    enabled: true,
    automatic: true,
    totp_bound: true,
    account_id: 'acct',
    vault_id: 'v1',
    status: 'synced',
    last_sync_at: '2025-02-01T00:00:00Z',
    last_sync_hash: 'abcdef0123456789',
    ...sync,
  },
});

/** The block on an open vault, with the two shared dialogs; automatic rounds never answer. */
function setup(view: Raw = boundVault(), handlers: Record<string, CommandHandler> = {}) {
  let stored = view;
  const app = createTestApp({
    get_vault_data: () => stored,
    server_sync_auto: () => new Promise(() => {}),
    ...handlers,
  });
  app.root.applyOpenedVault(stored);
  app.root.store.set({ phase: 'unlocked', currentView: 'settings' });
  const sync = app.features.sync;
  function Page() {
    const confirm = useStore(app.root.store, (s) => s.confirmDialog);
    const form = useStore(app.root.store, (s) => s.formDialog);
    return (
      <>
        <ServerSyncBlock root={app.root} sync={sync} />
        <ConfirmDialog dialog={confirm} onCancel={app.root.closeConfirm} />
        <FormDialog request={form} onChange={app.root.setFormDialog} />
      </>
    );
  }
  render(<Page />);
  const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
  const click = async (name: string) => {
    fireEvent.click(screen.getByRole('button', { name }));
    await settle();
  };
  const confirm = async (name: string) => {
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name }));
    await settle();
  };
  const typeCode = (label: string, code: string) => fireEvent.change(screen.getByLabelText(label), { target: { value: code } });
  const serverCalls = () => app.backend.calls.map((c) => c.cmd).filter((cmd) => cmd.startsWith('server_sync') && cmd !== 'server_sync_auto');
  return {
    ...app,
    sync,
    click,
    confirm,
    typeCode,
    settle,
    serverCalls,
    setStored: (next: Raw) => (stored = next),
    status: () => app.state().status,
  };
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the status grid', () => {
  it.each([
    [
      'in step',
      boundVault(),
      ['当前状态：已同步', '上次成功同步：2025-02-01 08:00:00', '失败原因：-', '下次自动重试：-', '验证器：已绑定', '同步校验：abcdef012345'],
    ],
    [
      'automatic sync off',
      boundVault({ automatic: false, status: 'conflict', last_sync_at: '', last_sync_hash: '' }),
      ['当前状态：自动同步已关闭', '上次成功同步：-', '失败原因：同步冲突', '下次自动重试：-', '同步校验：-'],
    ],
    [
      'an advanced vault',
      { ...boundVault({ totp_bound: false }), remote_unlock: { enabled: true, account_id: 'acct', vault_id: 'v1' } },
      ['验证器：使用高级安全登录验证器', '当前保险箱已使用高级安全登录验证器，云同步会使用同一个 6 位验证码。'],
    ],
  ])('%s', (_name, view, lines) => {
    setup(view);
    for (const line of lines) expect(screen.getByText(line)).toBeInTheDocument();
  });

  it('counts down to the next round while the remote backup is pending', async () => {
    const app = setup({ ...boundVault({ status: 'pending' }), backup_settings: { remote: { enabled: true, pending: true } } });
    expect(screen.getByText('下次自动重试：15 秒')).toBeInTheDocument();
    // The round at 800 ms moved the next time to 15.8 s.
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(screen.getByText('下次自动重试：12 秒')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(11_000));
    expect(app.sync.store.get().nextAutomaticSyncAt).toBe(NOW + 30_000);
    expect(screen.getByText('下次自动重试：15 秒')).toBeInTheDocument();
  });
});

describe('a conflict', () => {
  it('offers the two explicit choices and no forced upload row', () => {
    setup(boundVault({ status: 'conflict' }));
    expect(screen.getByText('当前状态：冲突待处理')).toBeInTheDocument();
    const block = screen.getByRole('alert');
    expect(block).toHaveAttribute('data-sync-conflict-actions', 'explicit');
    expect(within(block).getByText('需要处理同步冲突')).toBeInTheDocument();
    expect(within(block).getByRole('button', { name: '保留本地版本' })).toBeEnabled();
    expect(within(block).getByRole('button', { name: '使用云端版本' })).toBeEnabled();
    expect(screen.queryByRole('button', { name: '强制覆盖云端' })).toBeNull();
    expect(screen.queryByLabelText(CODE_FIELD)).toBeNull();
  });

  it('keeps the local version with the code typed, then needs none for ten minutes', async () => {
    const app = setup(boundVault({ status: 'conflict' }), {
      server_sync_upload: () => ({ status: 'uploaded', message: '已上传本地加密 vault.enc 到自有服务器' }),
    });
    app.typeCode(CONFLICT_CODE_FIELD, '123456');
    await app.click('保留本地版本');
    expect(screen.getByRole('dialog')).toHaveTextContent('保留 Linux 本地版本');
    await app.confirm('保留本地版本');
    expect(app.calls('server_sync_upload')).toEqual([{ force: true, totpCode: '123456' }]);
    expect(app.status()).toBe('已上传本地加密 vault.enc 到自有服务器');
    expect(screen.getByLabelText(CONFLICT_CODE_FIELD)).toHaveValue('');
    expect(screen.getByLabelText(CONFLICT_CODE_FIELD)).toHaveAttribute('placeholder', '已授权，10 分钟内可留空');
    expect(screen.getByText(/^本次恢复授权剩余 10分00秒。/)).toBeInTheDocument();

    await act(() => vi.advanceTimersByTimeAsync(9 * 60_000 + 30_000));
    expect(screen.getByText(/^本次恢复授权剩余 30秒。/)).toBeInTheDocument();
    await app.click('保留本地版本');
    await app.confirm('保留本地版本');
    expect(app.calls('server_sync_upload')).toHaveLength(2);
    expect(app.calls('server_sync_upload')[1]).toEqual({ force: true, totpCode: '123456' });

    // Ten minutes after the last use the code is gone.
    await act(() => vi.advanceTimersByTimeAsync(10 * 60_000));
    expect(screen.getByLabelText(CONFLICT_CODE_FIELD)).toHaveAttribute('placeholder', '输入当前 6 位验证码');
    await app.click('保留本地版本');
    expect(app.status()).toBe(CODE_REQUIRED);
    expect(app.calls('server_sync_upload')).toHaveLength(2);
    expect(app.sync.store.get().rememberedTotp).toEqual({ code: '', expiresAt: 0 });
  });
});

describe('codes are checked before anything is sent', () => {
  it.each([
    ['保留本地版本', 'conflict', CONFLICT_CODE_FIELD, ''],
    ['使用云端版本', 'conflict', CONFLICT_CODE_FIELD, '12 34'],
    ['强制覆盖云端', 'synced', CODE_FIELD, ''],
    ['下载当前云端', 'synced', CODE_FIELD, '12345'],
    ['强制恢复本地', 'synced', CODE_FIELD, ''],
  ])('%s (status %s) refuses a missing or malformed code', async (button, status, field, code) => {
    const app = setup(boundVault({ status }));
    app.typeCode(field, code);
    await app.click(button);
    expect(app.status()).toBe(CODE_REQUIRED);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(app.serverCalls()).toEqual([]);
  });

  it('恢复此版本 without a code', async () => {
    const app = setup(boundVault(), {
      server_sync_list_backups: () => [{ id: 'b1', created_at: '2025-02-01T00:00:00Z', sha256_hash: 'ff'.repeat(32), size_bytes: 10 }],
    });
    await app.click('刷新远程历史');
    await app.click('恢复此版本');
    expect(app.status()).toBe(CODE_REQUIRED);
    expect(app.calls('server_sync_download_backup')).toEqual([]);
  });

  it('保存远程版本 goes without a code', async () => {
    const app = setup(boundVault(), {
      server_sync_upload_backup: () => ({ id: 'b2', created_at: '2025-03-01T07:59:00Z' }),
      server_sync_list_backups: () => [],
    });
    await app.click('保存远程版本');
    expect(app.calls('server_sync_upload_backup')).toEqual([{ totpCode: '' }]);
    expect(app.calls('server_sync_list_backups')).toEqual([{ totpCode: '' }]);
    expect(app.status()).toBe('远程版本备份已创建：2025-03-01 15:59:00');
  });
});

describe('downloading the current version', () => {
  it('reports a copy already current when the digests differ only in case, and downloads nothing', async () => {
    const app = setup(boundVault(), {
      server_sync_current_info: () => ({ status: 'current', local_hash: 'ABCDEF0123456789', remote_hash: 'abcdef0123456789', remote_version: '7' }),
    });
    app.typeCode(CODE_FIELD, '654321');
    await app.click('下载当前云端');
    expect(app.status()).toMatch(/^本地已经是当前云端版本，无需下载，也不会重复覆盖。current\.enc，/);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(app.calls('server_sync_download')).toEqual([]);
  });

  it('"使用云端版本" confirms, downloads with force and then says what lies on disk', async () => {
    const app = setup(boundVault({ status: 'conflict' }), {
      server_sync_current_info: () => ({ local_hash: 'aaa', remote_hash: 'bbb', remote_version: '8', remote_updated_at: '2025-02-28T00:00:00Z' }),
      server_sync_download: () => ({ status: 'downloaded', message: '已下载云端加密版本', remote_version: '8', remote_hash: 'bbb' }),
    });
    app.typeCode(CONFLICT_CODE_FIELD, '111222');
    await app.click('使用云端版本');
    expect(app.status()).toBe('准备下载当前云端版本：current.enc，云端时间 2025-02-28 08:00:00，版本 8，hash bbb');
    const dialog = screen.getByRole('dialog');
    expect(dialog).toHaveTextContent('恢复云端备份');
    expect(dialog).toHaveTextContent('将用当前云端版本覆盖本地保险箱，本地文件会先创建版本备份。');
    app.setStored(boundVault({ status: 'synced' }));
    await app.confirm('恢复到本地');
    expect(app.calls('server_sync_download')).toEqual([{ force: true, backupDir: '', totpCode: '111222' }]);
    expect(app.status()).toBe('已强制恢复当前云端版本。current.enc，云端时间 未知时间，版本 8，hash bbb');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('the automatic switch', () => {
  const offVault = (status = 'automatic_enable_prompt') => boundVault({ automatic: false, status });

  it('switches on and confirms the stored state', async () => {
    const app = setup(offVault('disabled'), {
      server_sync_set_automatic: () => {
        app.setStored(boundVault({ status: 'synced' }));
        return { status: 'uploaded', message: '已建立当前保险箱的首个跨平台加密版本' };
      },
    });
    fireEvent.click(screen.getByRole('checkbox', { name: '开启 Tessaryn 云端自动同步当前加密保险箱' }));
    await app.settle();
    expect(app.calls('server_sync_set_automatic')).toEqual([{ enabled: true, totpCode: '', backupDir: '' }]);
    expect(app.status()).toBe('已建立当前保险箱的首个跨平台加密版本');
    expect(screen.getByText('当前状态：已同步')).toBeInTheDocument();
  });

  it('fails when the stored state did not follow', async () => {
    const app = setup(offVault('disabled'), { server_sync_set_automatic: () => ({ status: 'uploaded' }) });
    fireEvent.click(screen.getByRole('checkbox'));
    await app.settle();
    expect(app.sync.store.get().syncFailureReason).toBe('同步暂时失败');
    expect(app.status()).toMatch(/^绑定失败。/);
    expect(screen.getByText('当前状态：自动同步已关闭')).toBeInTheDocument();
  });

  it('without a credential asks for the code, and an accepted code closes the prompt', async () => {
    let accepted = false;
    const app = setup(offVault(), {
      server_sync_set_automatic: ({ totpCode }) => {
        if (totpCode !== '246810') return Promise.reject('device_sync_credential_required');
        accepted = true;
        app.setStored(boundVault({ status: 'synced' }));
        return { status: 'uploaded', message: '' };
      },
    });
    await app.click('一键开启自动同步');
    const prompt = screen.getByRole('dialog', { name: '开启 Tessaryn 云端自动同步' });
    expect(prompt).toHaveTextContent('当前设备缺少可用的受限同步凭据');
    fireEvent.change(within(prompt).getByLabelText(/Google Authenticator 当前 6 位验证码/), { target: { value: '246810' } });
    fireEvent.click(within(prompt).getByRole('button', { name: '验证并开启' }));
    await app.settle();
    expect(accepted).toBe(true);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(app.status()).toBe('Tessaryn 云端跨平台同步已开启');
    expect(screen.getByText('当前状态：已同步')).toBeInTheDocument();
  });

  it('a refused authorisation shows its message and offers the enable prompt, not the code prompt', async () => {
    const app = setup(offVault(), { server_sync_set_automatic: () => Promise.reject('device_authorization_device_not_registered') });
    await app.click('一键开启自动同步');
    expect(app.status()).toBe('本设备授权已失效，需要重新走两位数字授权后才能开启自动同步。');
    const dialog = screen.getByRole('dialog');
    expect(dialog).toHaveTextContent('当前 Linux 设备已完成云端授权。');
    expect(dialog).toHaveTextContent('上次尝试未完成：本设备授权已失效');
    expect(within(dialog).queryByLabelText(/验证码/)).toBeNull();
    expect(app.sync.store.get().syncFailureReason).toBe('设备授权失效');
  });

  it('a failed first round with the switch stored on counts as done', async () => {
    const app = setup(offVault('disabled'), {
      server_sync_set_automatic: () => {
        app.setStored(boundVault({ status: 'automatic_retry_pending' }));
        return Promise.reject('network timeout');
      },
    });
    fireEvent.click(screen.getByRole('checkbox'));
    await app.settle();
    expect(app.status()).toBe('Tessaryn 云端自动同步已开启、待重试；首次同步暂未完成。');
    expect(screen.getByText('失败原因：网络失败')).toBeInTheDocument();
  });
});

describe('the authenticator binding', () => {
  it('generates, shows the QR code as an image and binds with the typed code', async () => {
    const app = setup({ vault_id: 'v1', server_sync: { status: 'not_configured' } }, {
      generate_remote_totp_setup: () => ({
        secret_base64: 'c2VjcmV0',
        qr_svg: '<svg xmlns="http://www.w3.org/2000/svg"/>',
        otpauth_uri: 'otpauth://totp/Tessaryn:vault?secret=ONSWG4TFOQ&issuer=Tessaryn',
      }),
      'shell:clipboard_write_text': () => null,
      server_sync_configure: ({ config }) => ({ enabled: true, automatic: true, totp_bound: true, account_id: (config as Raw).account_id, vault_id: 'v1', status: 'automatic_retry_pending' }),
      server_sync_auto: () => ({ status: 'uploaded', message: '已建立当前保险箱的首个跨平台加密版本', local_hash: 'h1', remote_hash: 'h1', synced_at: '2025-03-01T08:00:00Z' }),
    });
    // A reason an attempt before the binding left behind.
    act(() => app.features.sync.store.set({ syncFailureReason: '同步暂时失败' }));
    expect(screen.queryByRole('button', { name: '绑定云同步' })).toBeNull();
    await app.click('生成云同步验证器');
    expect(app.calls('generate_remote_totp_setup')).toEqual([{ accountLabel: 'vault', issuer: 'Tessaryn' }]);
    expect(screen.getByAltText('Google Authenticator 绑定二维码').getAttribute('src')).toMatch(/^data:image\/svg\+xml;charset=utf-8,/);
    // The secret can be copied for an authenticator that cannot scan, as in the remote-vault binding.
    expect(screen.getByLabelText('otpauth URI')).toHaveValue('otpauth://totp/Tessaryn:vault?secret=ONSWG4TFOQ&issuer=Tessaryn');
    await app.click('复制 URI');
    expect(app.calls('shell:clipboard_write_text')[0]).toMatchObject({ text: 'otpauth://totp/Tessaryn:vault?secret=ONSWG4TFOQ&issuer=Tessaryn' });
    fireEvent.change(screen.getByLabelText('Google Authenticator 6 位验证码'), { target: { value: '135790' } });
    await app.click('绑定云同步');
    expect(app.calls('server_sync_configure')).toEqual([
      { config: { sync_token: '', account_id: 'vault', vault_id: 'v1', totp_secret: 'c2VjcmV0', totp_code: '135790' } },
    ]);
    expect(app.status()).toBe('云同步验证器已绑定');
    expect(screen.getByText('验证器：已绑定')).toBeInTheDocument();
    // The first upload ran inside the binding: the grid says synced, with no stale reason.
    expect(app.calls('server_sync_auto')).toHaveLength(1);
    expect(screen.getByText('当前状态：已同步')).toBeInTheDocument();
    expect(screen.getByText('失败原因：-')).toBeInTheDocument();
    expect(screen.queryByAltText('Google Authenticator 绑定二维码')).toBeNull();
    expect(screen.queryByLabelText('otpauth URI')).toBeNull();
    const profiles = JSON.parse(window.localStorage.getItem('corvelune_vault_profiles') ?? '[]');
    expect(profiles[0]).toMatchObject({ server_sync_enabled: true, server_sync_account_id: 'vault', server_sync_vault_id: 'v1' });
    expect(JSON.stringify(window.localStorage)).not.toContain('135790');
    expect(JSON.stringify(window.localStorage)).not.toContain('c2VjcmV0');
  });
});

describe('the server a vault syncs with', () => {
  it.each([
    ['a bound vault names its server host and port', { server_url: 'https://sync.example.org:8443/sync/api' }, '同步服务器：sync.example.org:8443'],
    ['a default port is left out', { server_url: 'https://sync.example.org/sync/api' }, '同步服务器：sync.example.org'],
  ])('%s', (_name, settings, line) => {
    setup(boundVault(settings));
    expect(screen.getByText(line)).toBeInTheDocument();
  });

  it('a vault with no server address shows no server line', () => {
    setup({ vault_id: 'v1', server_sync: { status: 'not_configured' } } as Raw);
    expect(screen.queryByText(/^同步服务器：/)).toBeNull();
  });
});

describe('the account a vault syncs under', () => {
  it.each([
    ['a bound vault: the account it is bound to', boundVault({ account_id: '家里' }), '家里', false],
    ['an unbound vault: the file stem a binding would use', { vault_id: 'v1', server_sync: { status: 'not_configured' } }, 'vault', true],
    [
      'a remote-assisted vault: its remote-unlock account',
      { vault_id: 'v1', remote_unlock: { enabled: true, account_id: '家庭', vault_id: 'v-9' }, server_sync: { status: 'not_configured' } },
      '家庭',
      false,
    ],
  ])('%s', (_name, view, account, bindingOffered) => {
    setup(view as Raw);
    expect(screen.getByText(`同步账号：${account}`)).toBeInTheDocument();
    const hint = `绑定后此保险箱以同步账号“${account}”同步；在新电脑上从云端恢复时输入这个名字。`;
    expect(screen.queryByText(hint) !== null).toBe(bindingOffered);
  });
});

describe('the server history', () => {
  const versions = Array.from({ length: 11 }, (_, i) => ({
    id: `b${i + 1}`,
    created_at: `2025-02-${String(i + 1).padStart(2, '0')}T00:00:00Z`,
    sha256_hash: `${i}`.repeat(64).slice(0, 64),
    size_bytes: 1000 + i,
    version_tag: ['', '2025-02-02T01:02:03Z', '20250203'][i] ?? `tag-${i + 1}`,
  }));

  it('shows ten to a page and restores one after a confirmation', async () => {
    const app = setup(boundVault(), {
      server_sync_list_backups: () => versions,
      server_sync_download_backup: () => ({ status: 'restored_backup', message: '已恢复选中的远程历史版本' }),
    });
    app.typeCode(CODE_FIELD, '112233');
    await app.click('刷新远程历史');
    expect(app.status()).toBe('已加载 11 个远程历史版本');
    const list = screen.getByRole('list', { name: '远程备份' });
    expect(within(list).getAllByRole('listitem')).toHaveLength(10);
    // The tag in local time when it is the uploader's timestamp; else the tag, or the id without one.
    expect(within(list).getByText('b1')).toBeInTheDocument();
    expect(within(list).getByText('2025-02-02 09:02:03')).toBeInTheDocument();
    expect(within(list).getByText('20250203')).toBeInTheDocument();
    expect(within(list).getByText('tag-4')).toBeInTheDocument();
    expect(list).not.toHaveTextContent('T01:02:03Z');
    expect(within(list).getByText('1000 B · 000000000000')).toBeInTheDocument();
    expect(screen.getByText(/1 \/ 2/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '下一页远程备份' }));
    expect(within(screen.getByRole('list', { name: '远程备份' })).getAllByRole('listitem')).toHaveLength(1);

    await app.click('恢复此版本');
    const dialog = screen.getByRole('dialog');
    expect(dialog).toHaveTextContent('恢复远程历史版本');
    expect(dialog).toHaveTextContent('将恢复 2025-02-11 08:00:00 的远程历史版本。本地当前文件会先创建版本备份。');
    await app.confirm('恢复此版本');
    expect(app.calls('server_sync_download_backup')).toEqual([{ backupId: 'b11', backupDir: '', totpCode: '112233' }]);
    expect(app.status()).toBe('已恢复选中的远程历史版本');
  });

  it('a failed refresh empties the list', async () => {
    let fail = false;
    const app = setup(boundVault(), {
      server_sync_list_backups: () => (fail ? Promise.reject('HTTP 404 not_found') : versions.slice(0, 2)),
    });
    await app.click('刷新远程历史');
    expect(within(screen.getByRole('list', { name: '远程备份' })).getAllByRole('listitem')).toHaveLength(2);
    fail = true;
    await app.click('刷新远程历史');
    expect(screen.queryByRole('list', { name: '远程备份' })).toBeNull();
    expect(screen.getByText('暂无远程历史版本。保存远程版本后会显示在这里。')).toBeInTheDocument();
    expect(app.status()).toBe('没有找到可用的远程版本。请先保存一次远程版本，再刷新远程历史。');
  });
});

describe('the open vault’s sync state goes with the lock', () => {
  it('forgets the codes, the history and the reason', async () => {
    const app = setup(boundVault(), { server_sync_list_backups: () => [{ id: 'b1' }] });
    app.typeCode(CODE_FIELD, '998877');
    await app.click('刷新远程历史');
    app.sync.store.set({ syncFailureReason: '网络失败' });
    await act(() => app.root.performLock());
    expect(app.sync.store.get()).toMatchObject({
      cloudSyncDraft: { totpCode: '', bindCode: '', totpSecret: '', qrSvg: '', otpauthUri: '' },
      rememberedTotp: { code: '', expiresAt: 0 },
      remoteBackups: [],
      syncFailureReason: '',
      nextAutomaticSyncAt: 0,
    });
  });
});

describe('the enable prompt after an unlock', () => {
  it('is offered right after a master-password unlock of a vault set up for it', async () => {
    const app = createTestApp({
      vault_exists: () => true,
      unlock_vault: () => boundVault({ automatic: false, status: 'automatic_enable_prompt' }),
      unlock_delay_remaining: () => 0,
      send_login_telegram_notification: () => 'Telegram 登录提醒未开启',
    });
    await act(() => app.root.start());
    app.features.access.store.set({ password: 'Tq7#mVx9!pLr2$wZ' });
    await act(() => app.features.access.onSubmit());
    expect(app.state().phase).toBe('unlocked');
    expect(app.state().confirmDialog).toMatchObject({ title: '开启 Tessaryn 云端自动同步', confirmText: '一键开启自动同步' });
  });
});
