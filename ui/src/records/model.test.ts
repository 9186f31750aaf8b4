import { describe, expect, it } from 'vitest';
import { normalizeVaultView } from '../state/vaultView';
import {
  connectionTarget,
  fieldsForTemplate,
  formOfRecord,
  importProvenanceLine,
  otherFieldKeys,
  isSensitiveField,
  parseTags,
  recordExpiryDate,
  recordFormFor,
  recordPayload,
  templateColors,
  validateRecordForm,
} from './model';
import { MARKER, plainRecord, rawView } from './testFixture';
import { normalizeRecord } from '../state/vaultView';

const view = normalizeVaultView(rawView());
const [login, wallet] = view.templates;

describe('the record payload', () => {
  it('sends back values no template field names, and never a presence marker', () => {
    const form = formOfRecord(normalizeRecord({ ...plainRecord(), fields: { ...plainRecord().fields, [`${MARKER}x`]: '1' } }), view);
    const payload = recordPayload(form, login);
    expect(payload.fields).toEqual({
      title: 'Mail',
      username: 'me',
      password: 'hunter2',
      url: 'mail.example',
      expires_at: '',
      imported_note: 'keep me',
    });
  });

  it('keeps where an import took a record from, but never offers it as a field to edit', () => {
    const provenance = { import_source: 'Generic CSV', import_source_id: 'row:1', import_file_hash: 'ab12' };
    const fields = { title: 'T', username: 'me', imported_note: 'n', ...provenance };
    expect(otherFieldKeys(login, fields)).toEqual(['imported_note']);
    const form = { ...formOfRecord(normalizeRecord({ template_id: login.id, fields }), view), template_id: login.id };
    expect(recordPayload(form, login).fields).toMatchObject(provenance);
    expect(fieldsForTemplate(login, wallet, fields)).toMatchObject(provenance);
    expect(importProvenanceLine(normalizeRecord({ fields }))).toBe('来源：从“Generic CSV”导入');
    expect(importProvenanceLine(normalizeRecord({ fields: { title: 'T' } }))).toBe('');
    expect(importProvenanceLine(normalizeRecord({ fields: { ...fields, import_folder: 'Work' } }))).toBe('来源：从“Generic CSV”导入 · 文件夹：Work');
    expect(otherFieldKeys(login, { ...fields, import_folder: 'Work' })).toEqual(['imported_note']);
  });

  it('keeps unknown keys through a change of template while dropping the old template’s own fields', () => {
    const fields = fieldsForTemplate(login, wallet, { title: 'T', password: 'p', url: 'u', imported_note: 'n', browser_match_mode: 'never_match' });
    expect(fields).toEqual({ title: 'T', username: '', private_key: '', imported_note: 'n', browser_match_mode: 'never_match' });
  });

  it('keeps the sites allowed for browser fills with the record and never lists them as a field of its own', () => {
    const kept = { title: 'T', password: 'p', url: 'u', browser_fill_allowed_origins: 'https://a.test\nhttps://b.test' };
    expect(otherFieldKeys(login, kept)).toEqual([]);
    expect(fieldsForTemplate(login, wallet, kept)).toEqual({
      title: 'T',
      username: '',
      private_key: '',
      browser_fill_allowed_origins: 'https://a.test\nhttps://b.test',
    });
  });

  it.each([
    ['2026-08-01', '2026-08-01T00:00:00Z'],
    [' 2026-08-01T10:00 ', '2026-08-01T00:00:00Z'],
    ['2026-02-30', ''],
    ['', ''],
  ])('takes the expiry %j as %j and builds the reminder only then', (value, expected) => {
    const form = { ...recordFormFor(view, { categoryId: 'c-web' }), fields: { title: 'Mail', expires_at: value } };
    expect(recordExpiryDate(form.fields, login)).toBe(expected);
    const payload = recordPayload(form, login);
    expect(payload.reminder_enabled).toBe(expected !== '');
    expect(payload.reminder?.remind_at ?? '').toBe(expected);
    if (expected) expect(payload.reminder).toMatchObject({ title: 'Mail 到期提醒', advance_days: [30, 7, 1] });
  });

  it('splits tags at ASCII commas only', () => {
    expect(parseTags('a, b,, c')).toEqual(['a', 'b', 'c']);
    expect(parseTags('甲，乙')).toEqual(['甲，乙']);
  });
});

describe('validation', () => {
  const base = () => recordFormFor(view, { categoryId: 'c-web' });
  it.each([
    ['no category', { category_id: '' }, '__category', '请选择类目'],
    ['no template', { template_id: '' }, '__template', '请选择模板'],
    ['a blank title', { fields: { title: '   ' } }, 'title', '标题不能为空'],
  ])('refuses %s', (_name, patch, key, message) => {
    expect(validateRecordForm({ ...base(), ...patch }, view)).toEqual({ key, message });
  });

  it('never requires panel_url and names a required field by its label', () => {
    const v = normalizeVaultView({
      ...rawView(),
      templates: [
        {
          id: 't',
          name: 'x',
          fields: [
            { key: 'title', label: '标题', required: true },
            { key: 'panel_url', label: '面板', required: true },
            { key: 'host', label: '主机', required: true },
          ],
        },
      ],
    });
    const form = { ...recordFormFor(v, { categoryId: 'c-web', templateId: 't' }), fields: { title: 'T', panel_url: '', host: ' ' } };
    expect(validateRecordForm(form, v)).toEqual({ key: 'host', message: '主机不能为空' });
  });
});

describe('what the detail shows', () => {
  it('treats a field as sensitive when the back end masked it, whatever the template says', () => {
    const record = normalizeRecord({ fields: { 'API Token': '', [`${MARKER}API Token`]: '1' } });
    expect(isSensitiveField({ key: 'API Token', sensitive: false }, record)).toBe(true);
    expect(isSensitiveField({ key: 'note', sensitive: false }, record)).toBe(false);
    expect(isSensitiveField({ key: 'Private_Key', sensitive: false })).toBe(true);
  });

  it('treats a password field as sensitive even with its box unticked', () => {
    expect(isSensitiveField({ key: 'door', sensitive: false, field_type: 'password' })).toBe(true);
    expect(isSensitiveField({ key: 'door', sensitive: false, field_type: 'text' })).toBe(false);
  });

  it.each([
    ['server template without protocol', 'server', { host: 'h' }, 'ssh'],
    ['other template with RDP', 'website', { host: 'h', protocol: ' RDP ' }, 'rdp'],
    ['other template with sftp', 'website', { ip: '1.2.3.4', connection_type: 'sftp' }, 'ssh'],
    ['no host', 'server', { protocol: 'ssh' }, null],
    ['other template, no protocol', 'website', { host: 'h' }, null],
  ])('connect button: %s', (_name, type, fields, protocol) => {
    const target = connectionTarget(normalizeRecord({ fields }), { ...login, type });
    expect(target?.protocol ?? null).toBe(protocol);
  });

  it('tints a template colour toward white and falls back to a hue from the id', () => {
    expect(templateColors({ id: 'a', type: 'x', color: ' #4f6df5 ' })).toEqual({ color: '#4F6DF5', border: '#C7D0FC', soft: '#F1F3FE' });
    const fallback = templateColors(undefined);
    expect(fallback.color).toMatch(/^hsl\(\d+ 68% 44%\)$/);
  });
});
