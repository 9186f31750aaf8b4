// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { startContent, type ContentController } from '../src/content/content';
import type { ContentRequest, FillAnswer, MatchesAnswer } from '../src/shared/messages';
import { WARNING_TEXTS } from '../src/shared/texts';
import { fakeWorker, loadFixture, settle } from './helpers';

let controller: ContentController | null = null;

afterEach(() => {
  controller?.stop();
  controller = null;
  document.body.innerHTML = '';
});

const byId = (id: string) => document.getElementById(id) as HTMLInputElement;

const SECRET = 'Secret-Do-Not-Show-1';

const matches = (over: Partial<MatchesAnswer> = {}): MatchesAnswer => ({
  state: 'vault_unlocked',
  status: 'matches_found',
  matches: [
    // A summary carrying more than it should: the list must show the title and the name only.
    { grantId: 'g-1', recordId: 'r-1', title: '公司邮箱', username: 'li.lei', password: SECRET } as MatchesAnswer['matches'][0],
    { grantId: 'g-2', recordId: 'r-2', title: '备用账号', username: '' },
  ],
  warnings: [],
  ...over,
});

function start(name: string, answer: (r: ContentRequest) => unknown, trusted = true) {
  loadFixture(name);
  const worker = fakeWorker(answer);
  controller = startContent({
    doc: document,
    send: worker.send,
    schedule: () => undefined,
    isTrusted: trusted ? () => true : undefined,
  });
  return worker;
}

function iconOf(id: string) {
  const icon = controller!.icons().find((i) => i.field === byId(id));
  if (!icon) throw new Error(`no icon in ${id}`);
  return icon;
}

async function openList(id = 'user') {
  const icon = iconOf(id);
  (icon.root.querySelector('button.icon') as HTMLButtonElement).click();
  await settle();
  return icon.root;
}

const buttons = (root: ShadowRoot, text: string) =>
  Array.from(root.querySelectorAll('button')).filter((b) => b.textContent === text);

describe('the inline icon and its list', () => {
  it('sits in the name and the password field, in a shadow root the page cannot open', () => {
    start('login-form.html', () => matches());
    const icons = controller!.icons();
    expect(icons.map((i) => i.field.id)).toEqual(['user', 'pass']);
    for (const icon of icons) {
      expect(icon.host.shadowRoot).toBeNull();
      expect(icon.root.querySelector('svg')).not.toBeNull();
    }
  });

  it('opens only on the user’s own click', async () => {
    const worker = start('login-form.html', () => matches(), false);
    (iconOf('user').root.querySelector('button.icon') as HTMLButtonElement).click();
    await settle();
    expect(worker.sent).toEqual([]);
    expect(iconOf('user').root.querySelector('.list')).toBeNull();
  });

  it('lists titles and names with the page’s warnings, and never a secret', async () => {
    const worker = start('login-form.html', () => matches({ warnings: ['insecure_http', 'non_default_port'] }));
    const root = await openList();
    expect(worker.sent).toEqual([{ kind: 'matches', actionOrigin: window.location.origin }]);
    const text = root.textContent ?? '';
    expect(text).toContain('公司邮箱');
    expect(text).toContain('li.lei');
    expect(text).toContain('备用账号');
    expect(text).toContain('（无用户名）');
    expect(Array.from(root.querySelectorAll('.warning'), (w) => w.textContent)).toEqual([
      WARNING_TEXTS.insecure_http,
      WARNING_TEXTS.non_default_port,
    ]);
    expect(root.innerHTML).not.toContain(SECRET);
  });

  it('fills the chosen match with its grant, then closes and keeps nothing on show', async () => {
    const worker = start('login-form.html', (r): MatchesAnswer | FillAnswer =>
      r.kind === 'matches' ? matches() : { ok: true, status: 'fill_authorized', username: 'li.lei', password: SECRET },
    );
    const root = await openList('pass');
    buttons(root, '填写')[0].click();
    await settle();
    expect(worker.sent[1]).toEqual({ kind: 'fill', grantId: 'g-1', actionOrigin: window.location.origin });
    expect(byId('user').value).toBe('li.lei');
    expect(byId('pass').value).toBe(SECRET);
    expect(root.querySelector('.list')).toBeNull();
    expect(root.innerHTML).not.toContain(SECRET);
  });

  it('still fills when the list was closed while the desktop asked the user', async () => {
    let release: (a: FillAnswer) => void = () => undefined;
    const pending = new Promise<FillAnswer>((resolve) => (release = resolve));
    start('login-form.html', (r) => (r.kind === 'matches' ? matches() : pending));
    const root = await openList();
    buttons(root, '填写')[0].click();
    await settle();
    expect(root.textContent).toContain('正在填写');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(root.querySelector('.list')).toBeNull();
    release({ ok: true, status: 'fill_authorized', username: 'li.lei', password: SECRET });
    await settle();
    expect(byId('pass').value).toBe(SECRET);
  });

  it('says why a fill was refused, fills nothing, and lists again for fresh grants', async () => {
    const worker = start('login-form.html', (r) => (r.kind === 'matches' ? matches() : { ok: false, status: 'domain_mismatch' }));
    const root = await openList();
    buttons(root, '填写')[0].click();
    await settle();
    expect(root.textContent).toContain('此记录与当前网站不匹配');
    expect(byId('pass').value).toBe('');
    expect(worker.sent.map((r) => r.kind)).toEqual(['matches', 'fill', 'matches']);
    expect(buttons(root, '填写').length).toBe(2);
  });

  it('keeps its clicks from the page, so a dialog that closes on outside clicks stays open', async () => {
    start('login-form.html', () => matches());
    const seen: string[] = [];
    for (const type of ['click', 'mousedown']) document.addEventListener(type, () => seen.push(type));
    const root = await openList();
    const row = root.querySelector('.title') as HTMLElement;
    row.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, composed: true }));
    buttons(root, '复制用户名')[0].click();
    expect(seen).toEqual([]);
  });

  it('copies through the worker', async () => {
    const worker = start('login-form.html', (r) => (r.kind === 'matches' ? matches() : { ok: true, status: 'clipboard_copied' }));
    const root = await openList();
    buttons(root, '复制密码')[0].click();
    await settle();
    expect(worker.sent[1]).toEqual({ kind: 'copy', grantId: 'g-1', field: 'password' });
    expect(root.textContent).toContain('已复制');
  });

  it('offers no fill into a form that submits to another origin', async () => {
    start('cross-origin-action.html', () => matches({ warnings: ['cross_origin_form_action'] }));
    const root = await openList();
    expect(buttons(root, '填写')).toEqual([]);
    expect(root.textContent).toContain(WARNING_TEXTS.cross_origin_form_action);
  });

  it.each([
    ['vault_locked', '保险库已锁定', true],
    ['desktop_not_running', 'Tessaryn 桌面程序未运行', true],
    ['host_missing', '浏览器集成', false],
    ['host_refused', '浏览器集成', false],
  ] as const)('shows the state %s', async (state, text, offersDesktop) => {
    const worker = start('login-form.html', (r) =>
      r.kind === 'matches' ? { state, status: state, matches: [], warnings: [] } : { ok: true, status: 'ok' },
    );
    const root = await openList();
    expect(root.textContent).toContain(text);
    const open = buttons(root, '打开 Tessaryn');
    expect(open.length).toBe(offersDesktop ? 1 : 0);
    if (offersDesktop) {
      open[0].click();
      await settle();
      expect(worker.sent[1]).toEqual({ kind: 'show_desktop' });
    }
  });

  it('says the desktop cannot be reached when the worker does not answer', async () => {
    start('login-form.html', () => {
      throw new Error('no worker');
    });
    const root = await openList();
    expect(root.textContent).toContain('暂时无法连接 Tessaryn');
  });
});
