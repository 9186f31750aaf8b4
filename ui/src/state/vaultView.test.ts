import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  emptyVaultView,
  normalizeBackupTarget,
  normalizeCategory,
  normalizeRecord,
  normalizeReminder,
  normalizeTemplate,
  normalizeTemplateField,
  normalizeVaultView,
} from './vaultView';

const NOW = '2025-03-01T08:00:00.000Z';
beforeEach(() => {
  vi.useFakeTimers({ now: new Date(NOW) });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('normalizeCategory', () => {
  it.each([
    ['常用网站', 'globe'],
    ['公司服务器', 'server'],
    ['个人钱包', 'wallet'],
    ['证件', 'id-card'],
    ['个人', 'user'],
    ['其他', 'tag'],
  ])('an empty icon of %j comes from the name: %s', (name, icon) => {
    expect(normalizeCategory({ name }).icon).toBe(icon);
  });

  it('keeps a given icon and fills the defaults', () => {
    expect(normalizeCategory({ id: 7, icon: 'key', sort_order: '3' })).toEqual({
      id: '',
      name: '未命名类目',
      icon: 'key',
      default_template_id: '',
      sort_order: 0,
      created_at: '',
      updated_at: '',
    });
  });
});

describe('normalizeTemplate', () => {
  it.each([
    ['#abcdef', 'server', '#ABCDEF'],
    ['abcdef', 'server', '#3FA7F5'],
    ['#abcde', 'wifi', '#258D9E'],
    ['', 'website', '#4F6DF5'],
    [null, 'constructor', '#4F6DF5'],
    [undefined, 'unknown', '#4F6DF5'],
  ])('colour %j of type %s is %s', (color, type, expected) => {
    expect(normalizeTemplate({ color, type }).color).toBe(expected);
  });

  it('defaults name and type and orders the fields by sort order', () => {
    const template = normalizeTemplate({
      fields: [
        { key: 'b', sort_order: 2 },
        { key: 'a', label: 'A', sort_order: 1, field_type: 'password', options: ['x', 3] },
      ],
    });
    expect(template).toMatchObject({ name: '未命名模板', type: 'custom', is_system: false });
    expect(template.fields.map((f) => [f.key, f.label, f.field_type, f.options])).toEqual([
      ['a', 'A', 'password', ['x']],
      ['b', 'b', 'text', []],
    ]);
  });

  it.each(['text', 'password', 'textarea', 'url', 'number', 'date', 'select', 'boolean'])('keeps field type %s', (type) => {
    expect(normalizeTemplateField({ field_type: type }).field_type).toBe(type);
  });

  it.each(['email', 'TEXT', '', 5])('turns field type %j into text', (type) => {
    expect(normalizeTemplateField({ field_type: type }).field_type).toBe('text');
  });
});

describe('normalizeRecord', () => {
  it('turns field values into text and fills the timestamps', () => {
    const record = normalizeRecord({ fields: { a: 1, b: null, c: true, d: 'x' }, view_count: -3, tags: ['t', 1] });
    expect(record.fields).toEqual({ a: '1', b: '', c: 'true', d: 'x' });
    expect(record).toMatchObject({ view_count: 0, tags: ['t'], created_at: NOW, updated_at: NOW, favorite: false });
  });

  it.each([[[1, 2]], ['text'], [null]])('reads fields %j as an empty object', (fields) => {
    expect(normalizeRecord({ fields }).fields).toEqual({});
  });

  it.each([
    [12, 12],
    ['12', 0],
    [Number.NaN, 0],
  ])('view count %j reads as %d', (count, expected) => {
    expect(normalizeRecord({ view_count: count }).view_count).toBe(expected);
  });
});

describe('normalizeReminder', () => {
  it('fills the defaults', () => {
    expect(normalizeReminder({ advance_days: [1, '2', Number.POSITIVE_INFINITY, 7] })).toEqual({
      id: '',
      record_id: '',
      enabled: true,
      title: '提醒',
      remind_at: '',
      repeat: 'none',
      advance_days: [1, 7],
      notify_in_app: true,
      notify_telegram: false,
      message_template: '记录即将到期，请检查续费。',
      last_sent_at: null,
      created_at: '',
      updated_at: '',
    });
  });

  it('keeps explicit false flags and a sent time', () => {
    expect(normalizeReminder({ enabled: false, notify_in_app: false, last_sent_at: 't' })).toMatchObject({
      enabled: false,
      notify_in_app: false,
      last_sent_at: 't',
    });
  });
});

describe('normalizeBackupTarget', () => {
  it.each([
    [undefined, 60],
    [0, 60],
    ['30', 60],
    [90.9, 90],
    [-5, 1],
    [0.5, 1],
    [20000, 10080],
  ])('interval %j reads as %d', (interval, expected) => {
    expect(normalizeBackupTarget({ interval_minutes: interval }).interval_minutes).toBe(expected);
  });

  it.each([
    [undefined, 30],
    [250, 100],
    [5, 5],
  ])('keep_latest %j reads as %d', (keep, expected) => {
    expect(normalizeBackupTarget({ keep_latest: keep }).keep_latest).toBe(expected);
  });

  it.each([
    ['interval', 'interval'],
    ['hourly', 'on_change'],
    [undefined, 'on_change'],
  ])('trigger %j reads as %s', (trigger, expected) => {
    expect(normalizeBackupTarget({ trigger }).trigger).toBe(expected);
  });
});

describe('normalizeVaultView', () => {
  it('gives the empty view for nothing', () => {
    expect(normalizeVaultView(null)).toEqual(emptyVaultView());
    expect(normalizeVaultView('x')).toEqual(emptyVaultView());
  });

  it('never holds the sync token and always keeps the Telegram safe mode', () => {
    const view = normalizeVaultView({
      server_sync: { enabled: true, sync_token: 'SECRET-TOKEN', status: 'synced' },
      notification_settings: { telegram_enabled: true, telegram_message_safe_mode: false },
      app_lock: { enabled: true, password_hash: 'HASH' },
    });
    expect(view.server_sync).toMatchObject({ enabled: true, status: 'synced', sync_token: '', automatic: false });
    expect(view.notification_settings).toMatchObject({ telegram_enabled: true, telegram_message_safe_mode: true });
    expect(view.app_lock).toEqual({ enabled: true });
    expect(JSON.stringify(view)).not.toMatch(/SECRET-TOKEN|HASH/);
  });

  it('orders categories and projects, keeps template order, and empties non-lists', () => {
    const view = normalizeVaultView({
      categories: [{ id: 'b', sort_order: 2 }, { id: 'a', sort_order: 1 }],
      projects: [{ id: 'y', sort_order: 5 }, { id: 'x', sort_order: -1 }],
      templates: [{ id: 't2' }, { id: 't1' }],
      records: 'many',
      reminders: { length: 1 },
      drafts: null,
    });
    expect(view.categories.map((c) => c.id)).toEqual(['a', 'b']);
    expect(view.projects.map((p) => p.id)).toEqual(['x', 'y']);
    expect(view.templates.map((t) => t.id)).toEqual(['t2', 't1']);
    expect(view.records).toEqual([]);
    expect(view.reminders).toEqual([]);
    expect(view.drafts).toEqual([]);
  });

  it('passes the other keys through and overlays the service settings', () => {
    const health = { issues: [1] };
    const view = normalizeVaultView({
      vault_id: 'v-1',
      password_health: health,
      remote_unlock: { enabled: true, account_id: 'me' },
      backup_settings: { local: { enabled: true, backup_dir: '/b' } },
    });
    expect(view.vault_id).toBe('v-1');
    expect(view.password_health).toEqual(health);
    expect(view.remote_unlock).toMatchObject({ enabled: true, account_id: 'me', status: 'not_configured', server_share_version: 0 });
    expect(view.backup_settings.local).toMatchObject({ enabled: true, backup_dir: '/b', keep_latest: 30 });
    expect(view.backup_settings.remote).toEqual(emptyVaultView().backup_settings.remote);
  });
});
