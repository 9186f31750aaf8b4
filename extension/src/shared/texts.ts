// The Chinese texts the inline list and the popup both show: the page warnings the desktop names,
// the desktop's states and the answers to a fill. One table, so both say the same thing.

import type { DesktopState } from './messages';

/** The warnings of a match answer, in the order the desktop lists them. */
export const WARNING_TEXTS: Record<string, string> = {
  insecure_http: '此页面未加密（HTTP），填写的密码可能被窃取',
  idn_or_punycode: '网址包含国际化或仿冒字符，请核对域名',
  ip_address_login: '此页面使用 IP 地址，请确认是你信任的设备',
  non_default_port: '此页面使用非标准端口',
  cross_origin_form_action: '表单会提交到其他网站，已禁止填写',
};

/** A warning's text; a code this version does not know is still shown, never dropped. */
export function warningText(code: string): string {
  return WARNING_TEXTS[code] ?? `安全提示：${code}`;
}

export const OPEN_DESKTOP = '打开 Tessaryn';

/** Where the user mends a missing or refused host registration. */
export const INTEGRATION_HINT = '请在 Tessaryn 的“设置 → 浏览器集成”中注册浏览器连接，然后重新打开此页面';

/** What the list says for each state of the desktop, and whether it offers to open the desktop. */
export const STATE_TEXTS: Record<DesktopState, { text: string; openDesktop: boolean }> = {
  vault_unlocked: { text: '', openDesktop: false },
  vault_locked: { text: '保险库已锁定', openDesktop: true },
  screen_locked: { text: 'Tessaryn 已锁定，请先在桌面程序中解锁', openDesktop: true },
  desktop_not_running: { text: 'Tessaryn 桌面程序未运行', openDesktop: true },
  host_missing: { text: `未找到 Tessaryn 的浏览器连接。${INTEGRATION_HINT}`, openDesktop: false },
  host_refused: { text: `Tessaryn 拒绝了此扩展的连接。${INTEGRATION_HINT}`, openDesktop: false },
  error: { text: '暂时无法连接 Tessaryn，请稍后重试', openDesktop: false },
};

export const NO_MATCHES = '没有与此网站匹配的登录信息';
export const LIST_TITLE = 'Tessaryn 登录信息';
export const FILL_LABEL = '填写';
export const COPY_USERNAME = '复制用户名';
export const COPY_PASSWORD = '复制密码';
export const COPIED = '已复制，稍后会自动清除剪贴板';
export const NO_USERNAME = '（无用户名）';
export const LOADING = '正在读取...';
export const FILLING = '正在填写，如需确认请在 Tessaryn 中操作...';

/** What a refused fill or copy says, by the status the worker answered. */
const FILL_STATUS_TEXTS: Record<string, string> = {
  risk_confirmation_required: '需要在 Tessaryn 中确认后才能填写',
  user_rejected: '已在 Tessaryn 中拒绝',
  fill_denied: '已在 Tessaryn 中拒绝',
  cross_origin_form_action_blocked: '表单会提交到其他网站，已禁止填写',
  cross_origin_frame_blocked: '此框架来自其他网站，已禁止填写',
  frame_context_changed: '页面已变化，请重新打开列表',
  context_changed: '页面已变化，请重新打开列表',
  grant_invalid_or_used: '此选项已失效，请重新打开列表',
  grant_missing: '此选项已失效，请重新打开列表',
  domain_mismatch: '此记录与当前网站不匹配',
  record_not_found: '此记录已不存在',
  copy_value_empty: '此记录没有这一项',
  clipboard_write_failed: '无法写入剪贴板',
  vault_locked: '保险库已锁定',
  rate_limited: '请求过于频繁，请稍后重试',
  no_login_form: '此页面没有可填写的登录表单',
  no_password_field: '请先点一下要填入的密码框',
};

export function fillStatusText(status: string): string {
  return FILL_STATUS_TEXTS[status] ?? `操作未完成（${status}）`;
}
