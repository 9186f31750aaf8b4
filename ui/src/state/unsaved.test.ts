import { describe, expect, it } from 'vitest';
import { localSaveStatus, templateDraftDiffers, unsavedChangesMessage, type DirtyFlags } from './unsaved';
import { normalizeTemplate } from './vaultView';

const flags = (recordEditor: boolean, templateEditor: boolean, settings: boolean): DirtyFlags => ({
  recordEditor,
  templateEditor,
  settings,
});

describe('unsavedChangesMessage', () => {
  const recordKept = new Set(['recordEditor'] as const);
  it.each([
    [flags(true, true, true), 'leaving', recordKept, '当前记录尚未正式保存，已自动加密保存到未完成记录。继续操作后可从未完成记录恢复。'],
    [flags(true, false, false), 'closing', recordKept, '当前记录尚未正式保存，已自动加密保存到未完成记录。关闭后可再次打开继续编辑。'],
    // A record that was not kept as an unfinished record is never claimed to be.
    [flags(true, true, false), 'leaving', new Set<never>(), '当前记录尚未正式保存。继续操作会丢弃刚填写的内容。'],
    [flags(true, false, false), 'closing', new Set<never>(), '当前记录尚未正式保存。关闭软件会丢弃刚填写的内容。'],
    [flags(false, true, true), 'closing', recordKept, '当前模板修改还没有保存。关闭软件会丢弃刚调整的字段。'],
    [flags(false, false, true), 'leaving', new Set<never>(), '当前设置修改还没有保存。继续操作会丢弃刚填写的内容。'],
    [flags(false, false, false), 'leaving', recordKept, ''],
  ] as const)('%j while %s (kept %j)', (dirty, when, kept, message) => {
    expect(unsavedChangesMessage(dirty, when, kept)).toBe(message);
  });
});

describe('localSaveStatus', () => {
  it.each([
    [flags(false, true, false), '2025-01-02T03:04:05Z', '有未保存修改'],
    [flags(false, false, false), '2025-01-02T03:04:05Z', '已保存 01-02 11:04'],
    [flags(false, false, false), '', '本地已保存'],
  ])('%j %j → %j', (dirty, updatedAt, text) => {
    expect(localSaveStatus(dirty, updatedAt)).toBe(text);
  });
});

describe('templateDraftDiffers', () => {
  const saved = normalizeTemplate({
    id: 't',
    name: '服务器',
    type: 'server',
    fields: [
      { key: 'host', label: '主机', sort_order: 0, options: ['b', 'a'] },
      { key: 'port', label: '端口', sort_order: 1 },
    ],
  });

  it('ignores field order and option order, and the colour', () => {
    const draft = {
      ...saved,
      color: '#000000',
      fields: [{ ...saved.fields[1] }, { ...saved.fields[0], options: ['a', 'b'] }],
    };
    expect(templateDraftDiffers(draft, saved)).toBe(false);
  });

  it.each([
    ['a renamed field label', (t: typeof saved) => ({ ...t, fields: [{ ...t.fields[0], label: '地址' }, t.fields[1]] })],
    ['a removed field', (t: typeof saved) => ({ ...t, fields: [t.fields[0]] })],
    ['a new name', (t: typeof saved) => ({ ...t, name: '主机' })],
  ])('notices %s', (_name, change) => {
    expect(templateDraftDiffers(change(saved), saved)).toBe(true);
  });
});
