// Showing and copying a record's sensitive values, opening its links and its server connection.
import type { Root } from '../state/root';
import type { Store } from '../state/store';
import { text as asText, type VaultRecord } from '../state/vaultView';
import type { RecordsState } from './editorState';
import { connectionInput } from './model';

type Timer = ReturnType<typeof setTimeout>;

/**
 * What the connect buttons say. Only starting the client can fail here: a terminal emulator for
 * SSH (ssh itself runs inside it and speaks for itself), xfreerdp for remote desktop.
 */
export const CONNECTION_TEXTS = {
  rdp: {
    busy: '正在打开远程桌面...',
    opened: '已打开 xfreerdp 远程桌面。密码不会自动填入，请按需复制密码。',
    failed: '无法打开远程桌面，请确认已安装 xfreerdp，并检查主机和端口。',
  },
  ssh: {
    busy: '正在打开 SSH 连接...',
    opened: '已打开 SSH 连接窗口。密码或私钥不会进入命令行，请按需复制使用。',
    failed: '无法打开 SSH，请确认已安装终端模拟器（x-terminal-emulator 或 xterm），并检查主机和端口。',
  },
} as const;

export function createRevealFlows(root: Root, store: Store<RecordsState>) {
  const invoke = root.invoke;
  const revealTimers = new Map<string, Timer>();

  function hideRevealed(key: string) {
    clearTimeout(revealTimers.get(key));
    revealTimers.delete(key);
    const { revealedValues } = store.get();
    if (!Object.hasOwn(revealedValues, key)) return;
    const next = { ...revealedValues };
    delete next[key];
    store.set({ revealedValues: next });
  }

  /** Every shown value is hidden again and its timer cancelled. */
  function hideRevealedValues() {
    for (const timer of revealTimers.values()) clearTimeout(timer);
    revealTimers.clear();
    if (Object.keys(store.get().revealedValues).length > 0) store.set({ revealedValues: {} });
  }

  function showRevealed(key: string, value: string) {
    clearTimeout(revealTimers.get(key));
    store.set({ revealedValues: { ...store.get().revealedValues, [key]: value } });
    revealTimers.set(
      key,
      setTimeout(() => hideRevealed(key), root.store.get().preferences.sensitiveRevealSeconds * 1000),
    );
  }

  function onReveal(record: VaultRecord, fieldKey: string) {
    root.openConfirm({
      title: '显示敏感内容',
      message: '即将显示敏感内容，请确认周围环境安全。',
      confirmText: '显示',
      onConfirm: async () => {
        try {
          const value = asText(await invoke('reveal_sensitive_field', { recordId: record.id, fieldKey }));
          showRevealed(`${record.id}:${fieldKey}`, value);
        } catch {
          root.setStatus('无法显示敏感字段，保险库可能已锁定');
        }
      },
    });
  }

  const onHide = (record: VaultRecord, fieldKey: string) => hideRevealed(`${record.id}:${fieldKey}`);

  const copyText = root.copySecret;

  async function onCopy(record: VaultRecord, fieldKey: string) {
    await root.runBusy('正在复制敏感内容...', async () => {
      let text: string;
      try {
        text = asText(await invoke('copy_sensitive_field', { recordId: record.id, fieldKey }));
      } catch {
        return;
      }
      if (await copyText(text)) hideRevealed(`${record.id}:${fieldKey}`);
    });
  }

  function onOpenLink(address: string) {
    invoke('shell:open_url', { url: address }).catch(() => {});
  }

  async function onConnect(record: VaultRecord) {
    const input = connectionInput(record);
    const texts = CONNECTION_TEXTS[input.protocol === 'rdp' ? 'rdp' : 'ssh'];
    if (input.host === '') {
      root.setStatus('连接失败：请先填写服务器 IP 或域名。');
      return;
    }
    await root.runBusy(texts.busy, async () => {
      try {
        await invoke('launch_server_connection', { input });
        root.setStatus(texts.opened);
      } catch {
        root.setStatus(texts.failed);
      }
    });
  }

  return { onReveal, onHide, hideRevealedValues, copyText, onCopy, onOpenLink, onConnect };
}
