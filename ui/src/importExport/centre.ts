// The import and export centre's state and steps: one file's preview, its mapping and targets,
// the dry run with the per-row decisions, the transactional execution, and the plaintext export.
// One centre is made per mount; its state goes with it and with every lock.
import type { ImportDryRunAnswer, ImportExecutionAnswer, ImportPreviewAnswer } from '../bridge/commands';
import { importErrorMessage } from '../messages/mappers';
import type { Root } from '../state/root';
import { createStore } from '../state/store';
import { text } from '../state/vaultView';
import { importPlan, initialMappings, sourceFilters, type DuplicateAction } from './model';

export type CentreStep = 'preview' | 'dry-run' | 'import' | 'export';

export interface CentreState {
  source: string;
  riskAccepted: boolean;
  preview: ImportPreviewAnswer | null;
  /** Source field → target field. */
  mappings: Record<string, string>;
  busyStep: CentreStep | null;
  errorText: string;
  errorStep: CentreStep | null;
  dryRun: ImportDryRunAnswer | null;
  /** A dry run was made and then voided by a change of the plan: it must run again. */
  dryRunVoided: boolean;
  importResult: ImportExecutionAnswer | null;
  defaultDuplicateAction: DuplicateAction;
  /** Import index → action, for the rows the user decided. */
  duplicateDecisions: Record<number, DuplicateAction>;
  targetTemplateId: string;
  targetCategoryId: string;
  targetProjectId: string;
  exportConfirmed: boolean;
  exportPassword: string;
  exportTotp: string;
  exportMessage: string;
}

export const initialCentreState = (): CentreState => ({
  source: 'chrome_csv',
  riskAccepted: false,
  preview: null,
  mappings: {},
  busyStep: null,
  errorText: '',
  errorStep: null,
  dryRun: null,
  dryRunVoided: false,
  importResult: null,
  defaultDuplicateAction: 'skip',
  duplicateDecisions: {},
  targetTemplateId: '',
  targetCategoryId: '',
  targetProjectId: '',
  exportConfirmed: false,
  exportPassword: '',
  exportTotp: '',
  exportMessage: '',
});

/** Everything that belongs to one read file: the preview and the plan built on it. */
const noPreview = (): Partial<CentreState> => ({
  preview: null,
  mappings: {},
  dryRun: null,
  dryRunVoided: false,
  importResult: null,
  duplicateDecisions: {},
});

export interface CentreOptions {
  remoteMode: () => boolean;
  /** The vault changed: the root reloads its view. */
  onImported: () => Promise<unknown> | void;
}

export function createImportCentre(root: Root, options: CentreOptions) {
  const store = createStore<CentreState>(initialCentreState());
  const get = store.get;
  const set = store.set;
  const busy = () => get().busyStep !== null;
  const fail = (step: CentreStep, error: unknown) => set({ errorText: importErrorMessage(error), errorStep: step });

  /** Forgets the preview here and the import session in the back end; the answer does not matter. */
  function dropSession() {
    root.invoke('clear_import_preview').catch(() => {});
  }

  function clearPreview() {
    if (busy()) return;
    dropSession();
    set({ ...noPreview(), errorText: '', errorStep: null });
  }

  function setSource(source: string) {
    if (busy() || source === get().source) return;
    set({ source });
    clearPreview();
  }

  async function chooseFile() {
    const { riskAccepted, source } = get();
    if (!riskAccepted || busy()) return;
    let answer: unknown;
    try {
      answer = await root.invoke('shell:open_dialog', { multiple: false, filters: sourceFilters(source) });
    } catch {
      set({ errorText: '无法打开导入文件选择窗口', errorStep: 'preview' });
      return;
    }
    const filePath = text(Array.isArray(answer) ? answer[0] : answer);
    if (filePath === '' || busy()) return;
    set({ busyStep: 'preview', errorText: '', errorStep: null });
    try {
      const preview = await root.invoke('prepare_import_preview', { source, filePath });
      const mappings = initialMappings(source, preview.fields ?? []);
      set({ ...noPreview(), preview, mappings });
    } catch (error) {
      set(noPreview());
      fail('preview', error);
    } finally {
      set({ busyStep: null });
    }
  }

  const setMapping = (sourceField: string, target: string) => set({ mappings: { ...get().mappings, [sourceField]: target } });

  /** A change of where records go, or how duplicates are handled, needs a new dry run. */
  const voidDryRun = () => ({ dryRun: null, dryRunVoided: get().dryRunVoided || get().dryRun !== null });
  const setPlanChoice = (change: Partial<Pick<CentreState, 'targetTemplateId' | 'targetCategoryId' | 'targetProjectId' | 'defaultDuplicateAction'>>) =>
    set({ ...change, ...voidDryRun() });

  const decideRow = (importIndex: number, action: DuplicateAction) =>
    set({ duplicateDecisions: { ...get().duplicateDecisions, [importIndex]: action }, ...voidDryRun() });

  const plan = () => {
    const state = get();
    return importPlan({
      sessionId: text(state.preview?.session_id),
      mappings: state.mappings,
      defaultDuplicateAction: state.defaultDuplicateAction,
      duplicateDecisions: state.duplicateDecisions,
      targetTemplateId: state.targetTemplateId,
      targetCategoryId: state.targetCategoryId,
      targetProjectId: state.targetProjectId,
    });
  };

  async function dryRun() {
    if (!get().preview || busy()) return;
    set({ busyStep: 'dry-run', errorText: '', errorStep: null, importResult: null });
    try {
      const result = await root.invoke('dry_run_import', { request: plan() });
      set({ dryRun: result, dryRunVoided: false });
    } catch (error) {
      fail('dry-run', error);
    } finally {
      set({ busyStep: null });
    }
  }

  async function execute() {
    if (get().dryRun?.ready !== true || busy()) return;
    set({ busyStep: 'import', errorText: '', errorStep: null });
    try {
      const result = await root.invoke('execute_import', { request: plan() });
      // The back end consumed the session with the write; the preview is spent.
      set({ importResult: result, dryRun: null, preview: null, mappings: {}, duplicateDecisions: {} });
      await options.onImported();
    } catch (error) {
      fail('import', error);
    } finally {
      set({ busyStep: null });
    }
  }

  function canExport(): boolean {
    const { exportConfirmed, exportPassword, exportTotp } = get();
    return exportConfirmed && exportPassword !== '' && (!options.remoteMode() || exportTotp.length === 6) && !busy();
  }

  async function exportPlaintext() {
    if (!canExport()) return;
    let answer: unknown;
    try {
      answer = await root.invoke('shell:save_dialog', {
        title: '选择明文 CSV 导出位置',
        defaultPath: 'Tessaryn-export.csv',
        filters: [{ name: 'CSV', extensions: ['csv'] }],
      });
    } catch {
      set({ errorText: '无法打开导出文件选择窗口', errorStep: 'export' });
      return;
    }
    const exportPath = text(answer);
    if (exportPath === '' || !canExport()) return;
    const { exportPassword, exportTotp } = get();
    set({ busyStep: 'export', errorText: '', errorStep: null, exportMessage: '' });
    try {
      const result = await root.invoke('export_plaintext_csv', {
        exportPath,
        currentPassword: exportPassword,
        remoteTotpCode: options.remoteMode() ? exportTotp : '',
        confirmExportAll: true,
      });
      set({
        exportMessage: `已导出 ${Number(result?.record_count ?? 0)} 条记录。该文件包含明文敏感数据，请在使用后安全删除。`,
        exportPassword: '',
        exportTotp: '',
        exportConfirmed: false,
      });
    } catch (error) {
      fail('export', error);
    } finally {
      set({ busyStep: null });
    }
  }

  /**
   * Joins the centre to the page: every lock drops the preview, the plan and the export
   * credentials; leaving the page (the returned step) also forgets the back end's session.
   */
  function attach(): () => void {
    const stopReset = root.onLockReset(() => {
      set({ ...noPreview(), exportPassword: '', exportTotp: '', exportConfirmed: false, exportMessage: '', errorText: '', errorStep: null });
    });
    return () => {
      stopReset();
      dropSession();
    };
  }

  return {
    store,
    attach,
    setRiskAccepted: (riskAccepted: boolean) => set({ riskAccepted }),
    setSource,
    chooseFile,
    clearPreview,
    setMapping,
    setPlanChoice,
    decideRow,
    dryRun,
    execute,
    canExport,
    exportPlaintext,
    setExport: (change: Partial<Pick<CentreState, 'exportConfirmed' | 'exportPassword' | 'exportTotp'>>) => set(change),
  };
}

export type ImportCentre = ReturnType<typeof createImportCentre>;
