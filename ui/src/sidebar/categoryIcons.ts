// The icon vocabulary of categories and how a category (or a record's template type) picks its glyph.
import { categoryIconForName } from '../state/vaultView';
import type { GlyphName } from './Glyph';

export const categoryIconChoices = [
  { value: 'globe', label: '网站' },
  { value: 'server', label: '服务器' },
  { value: 'database', label: '数据库' },
  { value: 'wallet', label: '钱包' },
  { value: 'exchange', label: '交易' },
  { value: 'id-card', label: '证件' },
  { value: 'building', label: '公司' },
  { value: 'user', label: '个人' },
  { value: 'key', label: '密钥' },
  { value: 'file-text', label: '文档' },
  { value: 'folder', label: '文件夹' },
  { value: 'shield', label: '安全' },
  { value: 'credit-card', label: '银行卡' },
  { value: 'wifi', label: '网络' },
  { value: 'terminal', label: '终端' },
  { value: 'cloud', label: '云服务' },
  { value: 'tag', label: '标签' },
] as const satisfies ReadonlyArray<{ value: GlyphName; label: string }>;

export type CategoryIconName = (typeof categoryIconChoices)[number]['value'];

export function isCategoryIcon(value: string): value is CategoryIconName {
  return categoryIconChoices.some((choice) => choice.value === value);
}

/** The icon a new category of that name starts with. */
export const defaultIconForCategoryName = (name: string): CategoryIconName => {
  const icon = categoryIconForName(name);
  return isCategoryIcon(icon) ? icon : 'tag';
};

/**
 * The glyph of a category: its own icon when it is one of the choices, else one guessed from its
 * name and, for record rows, the record's template type.
 */
export function categoryIcon(category: { icon?: string; name?: string } | undefined, templateType = ''): GlyphName {
  const own = (category?.icon ?? '').trim();
  if (isCategoryIcon(own)) return own;
  const name = (category?.name ?? '').toLowerCase();
  const type = templateType;
  if (name.includes('网站') || type === 'website') return 'globe';
  if (name.includes('服务器') || type === 'server') return 'server';
  if (name.includes('数据库') || type === 'database') return 'database';
  if (name.includes('钱包') || type === 'wallet' || type === 'private_key' || type === 'mnemonic') return 'wallet';
  if (name.includes('交易所') || type === 'exchange') return 'exchange';
  if (name.includes('证件') || type === 'document') return 'id-card';
  if (name.includes('公司') || type === 'company') return 'building';
  if (name.includes('个人') || type === 'personal' || type === 'bank_card') return 'user';
  if (type === 'api_key') return 'key';
  if (type === 'free_text') return 'file-text';
  if (type !== '') return 'key-file';
  return 'tag';
}
