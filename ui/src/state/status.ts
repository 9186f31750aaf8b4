const ERROR_LIKE_PARTS = [
  '错误',
  '失败',
  '冲突',
  '等待',
  '请输入',
  '请先',
  '无法',
  '不能',
  '不正确',
  '损坏',
  '拒绝',
  '撤销',
  '只读',
  '未通过',
  '没有通过',
  '需要处理',
  '不可用',
  '停止自动覆盖',
  '待重试',
];

/** An error-like status stays until it is replaced; any other clears itself after a while. */
export function isErrorLikeStatus(status: string): boolean {
  return ERROR_LIKE_PARTS.some((part) => status.includes(part));
}

/** A status that asks for an authenticator code moves the focus to the code input. */
export function mentionsAuthenticator(status: string): boolean {
  return status.includes('验证码') || /authenticator|totp/i.test(status);
}

export const STATUS_CLEAR_MS = 5000;
export const BUSY_REFUSED_STATUS = '当前已有操作正在处理，请稍候。';
