// The texts the page's list and the popup show, in one place so both say the same.
import type { DesktopState } from './messages.ts';

/** The desktop's page warnings (match_summaries), in the order it gives them. */
export const WARNING_TEXTS: Readonly<Record<string, string>> = {
  insecure_http: '此页面未加密（HTTP），填写的密码可能被窃取',
  idn_or_punycode: '网址包含国际化或仿冒字符，请核对域名',
  ip_address_login: '此页面使用 IP 地址，请确认是你信任的设备',
  non_default_port: '此页面使用非标准端口',
  cross_origin_form_action: '表单会提交到其他网站，已禁止填写',
};

export function warningText(code: string): string {
  return WARNING_TEXTS[code] ?? `此页面有未知提示（${code}）`;
}

/** One line for each state of the desktop. */
export const STATE_TEXTS: Readonly<Record<DesktopState, string>> = {
  vault_unlocked: '已解锁',
  vault_locked: '保险库已锁定',
  screen_locked: '界面已锁定',
  desktop_not_running: 'Tessaryn 未运行',
  host_missing: '未找到 Tessaryn 本机程序',
  host_refused: 'Tessaryn 未允许此扩展连接',
  error: '无法与 Tessaryn 通信',
};

/** How to mend a missing or refused host registration. */
export const REGISTER_HINT = '请在 Tessaryn 的「浏览器集成」中点「注册」，然后重新打开此窗口。';

export const OPEN_DESKTOP = '打开 Tessaryn';
