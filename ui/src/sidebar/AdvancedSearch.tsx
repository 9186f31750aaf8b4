import { useState, type KeyboardEvent } from 'react';
import { Button } from '../components/Button';
import { SelectField, TextField } from '../components/fields';
import { defaultAdvancedSearchFilters, type AdvancedSearchFilters, type TimeField, type TimeRange } from '../state/root';
import type { Category } from '../state/vaultView';
import { advancedFiltersActive, isInvalidCustomRange } from '../workspace/recordList';
import { Glyph } from './Glyph';

const TIME_FIELDS: ReadonlyArray<[TimeField, string]> = [
  ['created_at', '创建时间'],
  ['updated_at', '最后修改时间'],
  ['expires_at', '到期时间'],
];

const TIME_RANGES: ReadonlyArray<[TimeRange, string]> = [
  ['all', '全部时间'],
  ['today', '今天'],
  ['last_7_days', '近 7 天'],
  ['last_30_days', '近 30 天'],
  ['custom', '自定义时间'],
];

export interface SearchAreaProps {
  search: string;
  onSearch: (text: string) => void;
  onSearchSubmit: () => void;
  advancedSearchFilters: AdvancedSearchFilters;
  onAdvancedSearchChange: (filters: AdvancedSearchFilters) => void;
  categories: readonly Category[];
}

/** The search input, the advanced button and the advanced panel. */
export function SearchArea({
  search,
  onSearch,
  onSearchSubmit,
  advancedSearchFilters: filters,
  onAdvancedSearchChange,
  categories,
}: SearchAreaProps) {
  const [panelOpen, setPanelOpen] = useState(false);
  const invalid = isInvalidCustomRange(filters);
  const active = advancedFiltersActive(filters);

  const change = (patch: Partial<AdvancedSearchFilters>) => onAdvancedSearchChange({ ...filters, ...patch });

  function submit() {
    // An impossible range keeps the panel open so the user can see why nothing matches.
    if (invalid) return;
    onSearchSubmit();
    setPanelOpen(false);
  }

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === 'Escape') setPanelOpen(false);
  }

  return (
    <div className="sidebar-search" onKeyDown={onKeyDown}>
      <div className="search-row">
        <span className="search-input-wrap">
          <Glyph name="search" />
          <input
            className="input search-input"
            type="search"
            aria-label="全局搜索"
            placeholder="搜索全部记录"
            value={search}
            onChange={(event) => onSearch(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') {
                event.preventDefault();
                submit();
              }
            }}
          />
        </span>
        <button
          type="button"
          className={['btn', 'btn-ghost', 'advanced-search-toggle', panelOpen || active ? 'is-active' : '']
            .filter(Boolean)
            .join(' ')}
          title="高级搜索"
          aria-label={active ? '高级搜索，已启用筛选' : '高级搜索'}
          aria-expanded={panelOpen}
          onClick={() => setPanelOpen((open) => !open)}
        >
          <Glyph name="sliders" />
        </button>
      </div>
      {panelOpen && (
        <section className="advanced-search-panel" aria-label="高级搜索条件">
          <SelectField label="类目范围" value={filters.categoryId} onChange={(e) => change({ categoryId: e.target.value })}>
            <option value="all">全部类目</option>
            {categories.map((category) => (
              <option key={category.id} value={category.id}>
                {category.name}
              </option>
            ))}
          </SelectField>
          <SelectField
            label="时间字段"
            value={filters.timeField}
            onChange={(e) => change({ timeField: e.target.value as TimeField })}
          >
            {TIME_FIELDS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </SelectField>
          <SelectField
            label="时间范围"
            value={filters.timeRange}
            onChange={(e) => change({ timeRange: e.target.value as TimeRange })}
          >
            {TIME_RANGES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </SelectField>
          {filters.timeRange === 'custom' && (
            <div className="date-range">
              <TextField
                label="开始日期"
                type="date"
                value={filters.startDate}
                aria-invalid={invalid || undefined}
                className={invalid ? 'is-invalid' : undefined}
                onChange={(e) => change({ startDate: e.target.value })}
              />
              <TextField
                label="结束日期"
                type="date"
                value={filters.endDate}
                aria-invalid={invalid || undefined}
                className={invalid ? 'is-invalid' : undefined}
                onChange={(e) => change({ endDate: e.target.value })}
              />
            </div>
          )}
          {invalid && (
            <p className="form-error" role="alert">
              开始日期不能晚于结束日期
            </p>
          )}
          <div className="button-row">
            <Button variant="secondary" onClick={() => onAdvancedSearchChange(defaultAdvancedSearchFilters())}>
              重置
            </Button>
            <Button variant="primary" disabled={invalid} onClick={submit}>
              搜索
            </Button>
          </div>
        </section>
      )}
    </div>
  );
}
