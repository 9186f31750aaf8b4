// The import and export centre of the settings screen: risk notice, source and file, the preview
// with its mapping and targets, the dry run with the per-row decisions, the transactional import,
// and the plaintext CSV export.
import { useEffect, useState } from 'react';
import { Button } from '../components/Button';
import { Pagination, paginateItems } from '../components/pagination';
import { SelectField, TextField } from '../components/fields';
import type { ImportDuplicateAnswer, ImportPreviewAnswer } from '../bridge/commands';
import type { Root } from '../state/root';
import { useStore } from '../state/useStore';
import type { Category, Project, Template } from '../state/vaultView';
import { createImportCentre, type CentreStep, type ImportCentre } from './centre';
import {
  duplicateActions,
  duplicateKindLabel,
  formatFileSize,
  importSources,
  importTargetFields,
  isCsvSource,
  isDuplicateAction,
  templateNameOfType,
} from './model';

export interface ImportExportCentreProps {
  root: Root;
  categories: Category[];
  projects: Project[];
  templates: Template[];
  remoteMode: boolean;
  onImported: () => Promise<unknown> | void;
}

export function ImportExportCentre({ root, categories, projects, templates, remoteMode, onImported }: ImportExportCentreProps) {
  // The latest properties, read by the centre when it acts.
  const [latest] = useState(() => ({ remoteMode, onImported }));
  latest.remoteMode = remoteMode;
  latest.onImported = onImported;
  const [centre] = useState(() =>
    createImportCentre(root, { remoteMode: () => latest.remoteMode, onImported: () => latest.onImported() }),
  );
  useEffect(() => centre.attach(), [centre]);

  return (
    <div className="import-export-centre">
      <ImportBlock centre={centre} categories={categories} projects={projects} templates={templates} />
      <ExportBlock centre={centre} remoteMode={remoteMode} />
    </div>
  );
}

function StepError({ centre, steps }: { centre: ImportCentre; steps: CentreStep[] }) {
  const { errorText, errorStep } = useStore(centre.store, (s) => s);
  if (errorStep === null || !steps.includes(errorStep) || errorText === '') return null;
  return (
    <p className="form-error" role="alert">
      {errorText}
    </p>
  );
}

function ImportBlock({
  centre,
  categories,
  projects,
  templates,
}: {
  centre: ImportCentre;
  categories: Category[];
  projects: Project[];
  templates: Template[];
}) {
  const state = useStore(centre.store, (s) => s);
  const { preview, busyStep, importResult } = state;
  const busy = busyStep !== null;
  return (
    <section className="import-block" aria-label="导入">
      <div className="notice is-warning">
        <strong>导出文件通常包含明文密码</strong>
        <p>Tessaryn 只在本机读取你选择的文件，不会复制、上传或自动删除原文件。导入完成后请安全删除原文件。</p>
      </div>
      <label className="checkbox-line">
        <input type="checkbox" checked={state.riskAccepted} onChange={(event) => centre.setRiskAccepted(event.target.checked)} />
        我了解明文文件风险，并确认当前环境安全
      </label>
      <div className="import-source-row">
        <SelectField label="导入来源" value={state.source} disabled={busy} onChange={(event) => centre.setSource(event.target.value)}>
          {importSources.map((source) => (
            <option key={source.value} value={source.value}>
              {source.label}
            </option>
          ))}
        </SelectField>
        <div className="button-row">
          <Button variant="primary" disabled={!state.riskAccepted || busy} onClick={() => void centre.chooseFile()}>
            {busyStep === 'preview' ? '正在安全读取...' : '选择本地文件'}
          </Button>
          {preview && (
            <Button disabled={busy} onClick={centre.clearPreview}>
              清除预览
            </Button>
          )}
        </div>
      </div>
      {state.source === 'keepass_xml' && (
        <p className="muted">KeePass XML 导入不读取分组（文件夹）。需要按分组整理时，请在 KeePass 中导出 CSV，并选择“KeePass CSV”导入。</p>
      )}
      {busyStep === 'preview' && <p className="muted">正在本机解析和校验文件，请不要关闭保险箱。</p>}
      <StepError centre={centre} steps={['preview']} />
      {preview && (
        <PreviewPanels centre={centre} preview={preview} categories={categories} projects={projects} templates={templates} />
      )}
      {importResult && (
        <div className="notice is-success" role="status">
          <strong>导入完成</strong>
          <p>{`${importResult.source ?? ''}：成功 ${importResult.success_count ?? 0}，跳过 ${importResult.skipped_count ?? 0}，无效 ${importResult.invalid_count ?? 0}。`}</p>
          <p>已保留导入前加密恢复点。请安全删除原始明文导出文件。</p>
        </div>
      )}
    </section>
  );
}

function PreviewPanels({
  centre,
  preview,
  categories,
  projects,
  templates,
}: {
  centre: ImportCentre;
  preview: ImportPreviewAnswer;
  categories: Category[];
  projects: Project[];
  templates: Template[];
}) {
  const state = useStore(centre.store, (s) => s);
  const busy = state.busyStep !== null;
  const records = preview.records ?? [];
  const pages = paginateItems(records);
  const issues = preview.issues ?? [];
  const summary: Array<[string, string]> = [
    ['原始记录', String(preview.original_count ?? 0)],
    ['可导入', String(preview.importable_count ?? 0)],
    ['无效', String(preview.invalid_count ?? 0)],
    ['未识别字段', String((preview.unknown_fields ?? []).length)],
    ['编码', preview.detected_encoding ?? ''],
    ['文件大小', formatFileSize(Number(preview.file_size_bytes ?? 0))],
  ];
  return (
    <>
      <dl className="status-grid import-summary" aria-label="预览统计">
        {summary.map(([label, value]) => (
          <div key={label} className="summary-cell">
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>

      <section className="panel-card import-panel" aria-label="字段映射">
        <h3>字段映射</h3>
        <p className="muted">
          {isCsvSource(state.source)
            ? '敏感示例已遮罩，示例值均取自同一条记录。CSV 中无法识别的列默认忽略，需要保留时请选择“创建自定义字段”。'
            : '敏感示例已遮罩，示例值均取自同一条记录。未知字段默认保留为自定义字段，也可以明确忽略。'}
        </p>
        <ul className="import-mapping-rows">
          {(preview.fields ?? []).map((field) => {
            const name = field.source_field ?? '';
            return (
              <li key={name} className="import-mapping-row">
                <span className="mono">{name}</span>
                <span className="muted">{field.sample_masked || '（空）'}</span>
                <select
                  className="select"
                  aria-label={`${name} 目标字段`}
                  value={state.mappings[name] ?? field.suggested_target ?? 'custom_field'}
                  disabled={busy}
                  onChange={(event) => centre.setMapping(name, event.target.value)}
                >
                  {importTargetFields.map((target) => (
                    <option key={target.value} value={target.value}>
                      {target.label}
                    </option>
                  ))}
                </select>
              </li>
            );
          })}
        </ul>
      </section>

      <section className="panel-card import-panel" aria-label="目标位置">
        <h3>目标位置</h3>
        <p className="muted">留空时按来源类型自动选择模板和类目。</p>
        <TargetSelect label="目标模板" automatic="自动匹配" value={state.targetTemplateId} disabled={busy} options={templates} onChange={(targetTemplateId) => centre.setPlanChoice({ targetTemplateId })} />
        <TargetSelect label="目标类目" automatic="自动匹配" value={state.targetCategoryId} disabled={busy} options={categories} onChange={(targetCategoryId) => centre.setPlanChoice({ targetCategoryId })} />
        <TargetSelect label="目标项目" automatic="不指定项目" value={state.targetProjectId} disabled={busy} options={projects} onChange={(targetProjectId) => centre.setPlanChoice({ targetProjectId })} />
      </section>

      <section className="panel-card import-panel" aria-label="遮罩预览">
        <h3>遮罩预览</h3>
        <p className="muted">最多预览前 100 条；正式导入前还会执行重复分析和 dry-run。</p>
        <ul className="list-entries import-preview-rows">
          {pages.pagedItems.map((record) => (
            <li key={record.index} className="list-entry">
              <div>
                <div className="entry-title">{record.title}</div>
                <div className="muted">{`${record.url_display || '无网址'} · ${record.username_masked || '无用户名'}`}</div>
                <div className="muted">{`目标模板：${
                  templates.find((t) => t.id === state.targetTemplateId)?.name ??
                  templateNameOfType(templates, record.target_template_type ?? '')
                }`}</div>
              </div>
              <span className="count-badge">{record.valid ? '可导入' : '需修正'}</span>
            </li>
          ))}
        </ul>
        <Pagination label="导入预览" page={pages.page} totalPages={pages.totalPages} totalItems={pages.totalItems} onPageChange={pages.setPage} />
        {issues.length > 0 && (
          <div className="import-issues">
            <h4>格式问题</h4>
            <ul>
              {issues.slice(0, 20).map((issue, i) => (
                <li key={i}>{`第 ${issue.row ? issue.row : '-'} 行：${issue.message ?? ''}`}</li>
              ))}
            </ul>
          </div>
        )}
      </section>

      <DuplicatePanel centre={centre} />
      <p className="muted">本次预览只保存在当前进程内存中，锁定保险箱或退出应用后会清除。</p>
    </>
  );
}

/** A target of the plan: the automatic choice (empty) first, then the vault's entries by name. */
function TargetSelect({
  label,
  automatic,
  value,
  disabled,
  options,
  onChange,
}: {
  label: string;
  automatic: string;
  value: string;
  disabled: boolean;
  options: ReadonlyArray<{ id: string; name: string }>;
  onChange: (id: string) => void;
}) {
  return (
    <SelectField label={label} value={value} disabled={disabled} onChange={(event) => onChange(event.target.value)}>
      <option value="">{automatic}</option>
      {options.map((option) => (
        <option key={option.id} value={option.id}>
          {option.name}
        </option>
      ))}
    </SelectField>
  );
}

function DuplicatePanel({ centre }: { centre: ImportCentre }) {
  const state = useStore(centre.store, (s) => s);
  const { dryRun, busyStep } = state;
  const busy = busyStep !== null;
  const counts: Array<[string, number | undefined]> = dryRun
    ? [
        ['新增', dryRun.create_count],
        ['重复', dryRun.duplicate_count],
        ['跳过', dryRun.skip_count],
        ['合并', dryRun.merge_count],
        ['覆盖', dryRun.overwrite_count],
        ['保留两份', dryRun.keep_both_count],
      ]
    : [];
  return (
    <section className="panel-card import-panel" aria-label="重复项与执行预演">
      <h3>重复项与执行预演</h3>
      <p className="muted">先执行 dry-run。默认跳过重复项；密码、TOTP 或自定义敏感字段冲突不会静默合并。</p>
      <SelectField
        label="同类重复项默认处理"
        value={state.defaultDuplicateAction}
        disabled={busy}
        onChange={(event) => {
          if (isDuplicateAction(event.target.value)) centre.setPlanChoice({ defaultDuplicateAction: event.target.value });
        }}
      >
        {duplicateActions.map((action) => (
          <option key={action.value} value={action.value}>
            {action.label}
          </option>
        ))}
      </SelectField>
      <div className="button-row">
        <Button disabled={busy} onClick={() => void centre.dryRun()}>
          {busyStep === 'dry-run' ? '正在预演...' : '执行 dry-run'}
        </Button>
      </div>
      {busyStep === 'dry-run' && <p className="muted">正在分析重复项，不会写入保险箱。</p>}
      {!dryRun && state.dryRunVoided && busyStep === null && (
        <p className="form-error" role="alert">
          导入设置已更改，上次的 dry-run 结果已失效。请重新执行 dry-run 后再确认导入。
        </p>
      )}
      {dryRun && (
        <>
          <dl className="status-grid import-summary" aria-label="预演统计">
            {counts.map(([label, value]) => (
              <div key={label} className="summary-cell">
                <dt>{label}</dt>
                <dd>{value ?? 0}</dd>
              </div>
            ))}
          </dl>
          {(dryRun.duplicates ?? []).length > 0 && (
            <ul className="list-entries import-duplicates">
              {(dryRun.duplicates ?? []).map((duplicate) => (
                <DuplicateRow key={duplicate.import_index} centre={centre} duplicate={duplicate} />
              ))}
            </ul>
          )}
          <p className={dryRun.ready ? 'muted' : 'form-error'}>
            {dryRun.ready
              ? 'dry-run 完成，候选数据校验通过，可以确认导入。'
              : '仍有敏感字段冲突，请改为跳过、覆盖或保留两份后重新 dry-run。'}
          </p>
        </>
      )}
      <div className="button-row">
        <Button variant="primary" disabled={dryRun?.ready !== true || busy} onClick={() => void centre.execute()}>
          {busyStep === 'import' ? '正在安全导入...' : '确认并事务导入'}
        </Button>
      </div>
      {busyStep === 'import' && <p className="muted">正在创建恢复点并写入加密保险箱，请勿关闭应用。</p>}
      <StepError centre={centre} steps={['dry-run', 'import']} />
    </section>
  );
}

function DuplicateRow({ centre, duplicate }: { centre: ImportCentre; duplicate: ImportDuplicateAnswer }) {
  const state = useStore(centre.store, (s) => s);
  const index = Number(duplicate.import_index ?? 0);
  const title = duplicate.imported_title ?? '';
  const conflict = duplicate.password_conflict === true || duplicate.totp_conflict === true || duplicate.custom_field_conflict === true;
  return (
    <li className="list-entry import-duplicate">
      <div>
        <div className="entry-title">{title}</div>
        <div className="muted">{`匹配现有：${duplicate.existing_title ?? ''} · ${duplicateKindLabel(duplicate.kind ?? '')}`}</div>
        {conflict && <div className="form-error">存在敏感字段冲突，不能静默合并</div>}
      </div>
      <select
        className="select"
        aria-label={`${title} 重复项处理`}
        value={state.duplicateDecisions[index] ?? state.defaultDuplicateAction}
        disabled={state.busyStep !== null}
        onChange={(event) => {
          if (isDuplicateAction(event.target.value)) centre.decideRow(index, event.target.value);
        }}
      >
        {duplicateActions.map((action) => (
          <option key={action.value} value={action.value}>
            {action.rowLabel}
          </option>
        ))}
      </select>
    </li>
  );
}

function ExportBlock({ centre, remoteMode }: { centre: ImportCentre; remoteMode: boolean }) {
  const state = useStore(centre.store, (s) => s);
  return (
    <section className="panel-card export-block" aria-label="明文导出">
      <div className="notice is-danger">
        <strong>高风险明文导出</strong>
        <p>通用 CSV 会包含所有记录的明文内容，不会进入自动备份或 R2。只在可信设备上使用，并在迁移完成后安全删除。</p>
      </div>
      <label className="checkbox-line">
        <input
          type="checkbox"
          checked={state.exportConfirmed}
          onChange={(event) => centre.setExport({ exportConfirmed: event.target.checked })}
        />
        我确认要导出当前保险箱的全部明文记录
      </label>
      <TextField
        label="再次输入主密码"
        type="password"
        autoComplete="current-password"
        value={state.exportPassword}
        onChange={(event) => centre.setExport({ exportPassword: event.target.value })}
      />
      {remoteMode && (
        <TextField
          label="Google Authenticator 6 位验证码"
          maxLength={6}
          value={state.exportTotp}
          onChange={(event) => centre.setExport({ exportTotp: event.target.value })}
        />
      )}
      <div className="button-row">
        <Button variant="danger" disabled={!centre.canExport()} onClick={() => void centre.exportPlaintext()}>
          选择路径并导出明文 CSV
        </Button>
      </div>
      {state.busyStep === 'export' && <p className="muted">正在本机生成并验证导出文件，请勿关闭应用。</p>}
      {state.exportMessage && (
        <p className="success-line" role="status">
          {state.exportMessage}
        </p>
      )}
      <StepError centre={centre} steps={['export']} />
    </section>
  );
}
