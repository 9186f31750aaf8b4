// What the page says when the shell refuses a window setting.
import { errorText } from '../messages/errorText';

export const CAPTURE_PROTECTION_UNSUPPORTED = '防截屏保护在当前 Linux 桌面系统上不可用，已关闭此选项';
export const CAPTURE_PROTECTION_RETRY = '无法更新防截屏保护，请重新启动 Tessaryn 后再试';

/**
 * A refused capture-protection change: the text, and whether the setting goes back off. The X11
 * desktop has no way to keep a window out of screenshots, so no restart can help there; a missing
 * window can come back after one.
 */
export function captureProtectionRefusal(error: unknown): { text: string; turnOff: boolean } {
  return errorText(error).includes('capture_protection_failed')
    ? { text: CAPTURE_PROTECTION_UNSUPPORTED, turnOff: true }
    : { text: CAPTURE_PROTECTION_RETRY, turnOff: false };
}
