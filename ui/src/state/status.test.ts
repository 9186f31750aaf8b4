import { describe, expect, it } from 'vitest';
import { isErrorLikeStatus, mentionsAuthenticator } from './status';

describe('isErrorLikeStatus', () => {
  it.each([
    '密码错误或保险库损坏，请等待 30 秒后再试',
    '创建保险库失败',
    '检测到冲突',
    '请输入应用锁密码',
    '请先填写保险箱名称',
    '无法检查保险库状态',
    '不能删除',
    '主密码不正确',
    '服务器拒绝了请求',
    '设备已撤销',
    '当前版本为只读',
    '验证码未通过',
    '验证码没有通过',
    '有冲突需要处理',
    '远程服务不可用',
    '已停止自动覆盖',
    '云端待重试',
    '等待放行',
  ])('%j is error-like', (status) => {
    expect(isErrorLikeStatus(status)).toBe(true);
  });

  it.each(['', '保险库已解锁', '保险库已创建', '应用锁已解除', 'error'])('%j is not', (status) => {
    expect(isErrorLikeStatus(status)).toBe(false);
  });
});

describe('mentionsAuthenticator', () => {
  it.each([
    ['请输入 6 位验证码', true],
    ['Google AUTHENTICATOR 绑定', true],
    ['totp required', true],
    ['保险库已解锁', false],
  ])('%j → %s', (status, expected) => {
    expect(mentionsAuthenticator(status)).toBe(expected);
  });
});
