// The browser-integration panel and the capture dialog as plain code over stores, so their polls,
// events and decisions can be driven with fake timers over an in-memory back end.
import type { Invoke } from '../bridge/commands';
import { failureDetail } from '../messages/errorText';
import { createStore, type Store } from '../state/store';
import {
  CAPTURE_PROPOSED_EVENT,
  DIALOG_REFRESH_MS,
  FILL_CONFIRMATION_EVENT,
  EXTENSION_PACKAGE_FILTERS,
  EXTENSION_PACKAGE_NAME,
  PANEL_REFRESH_MS,
  normalizeFillConfirmations,
  normalizeProposals,
  normalizeStatus,
  type BrowserPreferences,
  type CaptureProposal,
  type FillConfirmation,
  type FillDecision,
  type IntegrationEvent,
  type IntegrationStatus,
} from './model';

export interface BrowserIntegrationDeps {
  invoke: Invoke;
  subscribeEvent: (event: IntegrationEvent, handler: (payload: unknown) => void) => () => void;
  /** An approved proposal saved or updated a record: the workspace follows as after its own save. */
  afterRecordSaved?: () => unknown;
}

interface BusyState {
  busy: boolean;
  message: string;
}

/**
 * Refreshes that may overlap: an answer is taken only when no refresh started later has been
 * taken, and `forget` drops every answer still on its way (a list changed locally must not be
 * brought back by an answer read before the change).
 */
function latestOnly() {
  let started = 0;
  let taken = 0;
  return {
    start: () => ++started,
    take(ticket: number) {
      if (ticket <= taken) return false;
      taken = ticket;
      return true;
    },
    forget() {
      taken = started;
    },
  };
}

/** Refreshes on a timer and on every event of its kind while mounted; answers the stop. */
function keepRefreshing(
  deps: BrowserIntegrationDeps,
  intervalMs: number,
  refresh: () => void,
  event: IntegrationEvent = CAPTURE_PROPOSED_EVENT,
): () => void {
  const timer = setInterval(refresh, intervalMs);
  const unsubscribe = deps.subscribeEvent(event, refresh);
  return () => {
    clearInterval(timer);
    unsubscribe();
  };
}

/** One user operation of the owner: refused while one runs; a failure shows its own text. */
async function underBusy(store: Store<BusyState>, action: () => Promise<void>): Promise<void> {
  if (store.get().busy) return;
  store.set({ busy: true });
  try {
    await action();
  } catch (error) {
    store.set({ message: failureDetail(error) });
  } finally {
    store.set({ busy: false });
  }
}

/** After an approval: the vault view is read again; a failure there leaves the decision as done. */
async function followSavedRecord(deps: BrowserIntegrationDeps): Promise<void> {
  try {
    await deps.afterRecordSaved?.();
  } catch {
    // The record is saved; the list catches up on its next reload.
  }
}

/** A lifetime that can end and start again (a component mounted twice). */
function lifetime(begin: () => () => void) {
  let stop: (() => void) | null = null;
  return {
    mount() {
      stop?.();
      stop = begin();
    },
    unmount() {
      stop?.();
      stop = null;
    },
  };
}

// ---- the panel ----

export interface PanelState extends BusyState {
  /** None until the first answer. */
  status: IntegrationStatus | null;
  chromeIdInput: string;
  edgeIdInput: string;
  proposals: CaptureProposal[];
}

export function createBrowserPanel(deps: BrowserIntegrationDeps) {
  const { invoke } = deps;
  const store = createStore<PanelState>({
    status: null,
    chromeIdInput: '',
    edgeIdInput: '',
    proposals: [],
    busy: false,
    message: '',
  });
  const order = latestOnly();

  async function refresh(): Promise<void> {
    const ticket = order.start();
    const [status, proposals] = await Promise.all([invoke('browser_integration_status'), invoke('list_browser_capture_proposals')]);
    if (!order.take(ticket)) return;
    const next = normalizeStatus(status);
    // A typed id is never overwritten: the registration fills only empty inputs.
    store.set((state) => ({
      status: next,
      chromeIdInput: state.chromeIdInput === '' ? next.registration.chromeExtensionId : state.chromeIdInput,
      edgeIdInput: state.edgeIdInput === '' ? next.registration.edgeExtensionId : state.edgeIdInput,
      proposals: normalizeProposals(proposals),
    }));
  }

  const refreshQuietly = () => refresh().catch(() => {});

  const life = lifetime(() => {
    refresh().catch(() => store.set({ message: '暂时无法读取浏览器集成状态' }));
    return keepRefreshing(deps, PANEL_REFRESH_MS, () => void refreshQuietly());
  });

  const run = (action: () => Promise<void>) => underBusy(store, action);

  function register(): Promise<void> {
    const chromeExtensionId = store.get().chromeIdInput.trim();
    const edgeExtensionId = store.get().edgeIdInput.trim();
    if (chromeExtensionId === '' && edgeExtensionId === '') {
      store.set({ message: '请先安装 Chrome 或 Edge 扩展，再把扩展详情页中的 32 位 ID 填到上方对应输入框。' });
      return Promise.resolve();
    }
    return run(async () => {
      store.set({ message: '正在注册当前位置...' });
      await invoke('register_browser_integration', { chromeExtensionId, edgeExtensionId });
      store.set({ message: '浏览器集成已注册，请重新打开扩展' });
      await refreshQuietly();
    });
  }

  async function downloadExtension(): Promise<void> {
    if (store.get().busy) return;
    store.set({ message: '请选择浏览器扩展包的保存位置...' });
    let targetPath: string | null;
    try {
      targetPath = await invoke('shell:save_dialog', {
        title: '保存浏览器扩展包',
        defaultPath: EXTENSION_PACKAGE_NAME,
        filters: EXTENSION_PACKAGE_FILTERS,
      });
    } catch (error) {
      store.set({ message: failureDetail(error) });
      return;
    }
    if (typeof targetPath !== 'string' || targetPath === '') {
      store.set({ message: '已取消下载浏览器扩展包' });
      return;
    }
    const target = targetPath;
    await run(async () => {
      store.set({ message: '正在从 Tessaryn 官网下载并校验扩展包...' });
      const saved = await invoke('download_browser_extension', { targetPath: target });
      store.set({ message: `扩展包已保存：${saved?.path ?? target}。请解压后按上方步骤加载扩展。` });
    });
  }

  const remove = () =>
    run(async () => {
      store.set({ message: '正在移除浏览器集成...' });
      await invoke('remove_browser_integration');
      store.set({ message: '浏览器集成已移除' });
      await refreshQuietly();
    });

  /** Sends the whole preferences with the one member changed. */
  function savePreference<K extends keyof BrowserPreferences>(member: K, value: BrowserPreferences[K]): Promise<void> {
    const status = store.get().status;
    if (status === null) return Promise.resolve();
    const preferences = { ...status.registration.preferences, [member]: value };
    return run(async () => {
      await invoke('save_browser_integration_preferences', { preferences });
      await refreshQuietly();
      store.set({ message: '浏览器权限设置已保存' });
    });
  }

  const decide = (captureId: string, approve: boolean) =>
    run(async () => {
      await invoke('decide_browser_capture', { captureId, approve });
      store.set({ message: approve ? '登录资料已通过现有加密保存流程写入' : '已拒绝本次网页保存建议' });
      if (approve) await followSavedRecord(deps);
      await refreshQuietly();
    });

  return {
    store,
    mount: life.mount,
    unmount: life.unmount,
    setChromeIdInput: (chromeIdInput: string) => store.set({ chromeIdInput }),
    setEdgeIdInput: (edgeIdInput: string) => store.set({ edgeIdInput }),
    register,
    downloadExtension,
    remove,
    savePreference,
    decide,
  };
}

export type BrowserPanel = ReturnType<typeof createBrowserPanel>;

// ---- the capture dialog ----

export interface CaptureDialogState extends BusyState {
  proposals: CaptureProposal[];
}

export function createCaptureDialog(deps: BrowserIntegrationDeps) {
  const { invoke } = deps;
  const store = createStore<CaptureDialogState>({ proposals: [], busy: false, message: '' });
  const order = latestOnly();

  /**
   * The proposal the user is reading stays first (by its captureId) while it is still waiting, so a
   * refresh that brings newer ones never puts another under the click; newer ones wait behind it.
   */
  function showProposals(next: CaptureProposal[]) {
    const shownId = store.get().proposals[0]?.captureId;
    const shown = next.find((proposal) => proposal.captureId === shownId);
    const proposals = shown ? [shown, ...next.filter((proposal) => proposal !== shown)] : next;
    // A text about an earlier decision does not belong over a later proposal.
    store.set(proposals.length === 0 ? { proposals, message: '' } : { proposals });
  }

  async function refresh(): Promise<void> {
    const ticket = order.start();
    try {
      const answer = await invoke('list_browser_capture_proposals');
      if (order.take(ticket)) showProposals(normalizeProposals(answer));
    } catch {
      // A poll that fails leaves the list as it was; the next one tries again.
    }
  }

  const life = lifetime(() => {
    void refresh();
    return keepRefreshing(deps, DIALOG_REFRESH_MS, () => void refresh());
  });

  const decide = (captureId: string, approve: boolean) =>
    underBusy(store, async () => {
      store.set({ message: approve ? '正在安全保存...' : '正在拒绝...' });
      await invoke('decide_browser_capture', { captureId, approve });
      order.forget();
      showProposals(store.get().proposals.filter((proposal) => proposal.captureId !== captureId));
      if (approve) await followSavedRecord(deps);
      if (store.get().proposals.length > 0) store.set({ message: approve ? '网页登录资料已安全保存' : '已拒绝本次网页登录建议' });
      await refresh();
    });

  return { store, mount: life.mount, unmount: life.unmount, decide };
}

export type CaptureDialog = ReturnType<typeof createCaptureDialog>;

// ---- the fill confirmation ----

export interface FillDialogState extends BusyState {
  confirmations: FillConfirmation[];
}

/**
 * The pages waiting for the user's yes before a password leaves the desktop. The one being read
 * stays first while it waits, as in the capture dialog; a question that expired or was answered
 * elsewhere leaves with the next listing.
 */
export function createFillDialog(deps: BrowserIntegrationDeps) {
  const { invoke } = deps;
  const store = createStore<FillDialogState>({ confirmations: [], busy: false, message: '' });
  const order = latestOnly();

  function show(next: FillConfirmation[]) {
    const shownId = store.get().confirmations[0]?.confirmationId;
    const shown = next.find((c) => c.confirmationId === shownId);
    const confirmations = shown ? [shown, ...next.filter((c) => c !== shown)] : next;
    store.set(shown ? { confirmations } : { confirmations, message: '' });
  }

  async function refresh(): Promise<void> {
    const ticket = order.start();
    try {
      const answer = await invoke('list_browser_fill_confirmations');
      if (order.take(ticket)) show(normalizeFillConfirmations(answer));
    } catch {
      // A poll that fails leaves the list as it was; the next one tries again.
    }
  }

  const life = lifetime(() => {
    void refresh();
    return keepRefreshing(deps, DIALOG_REFRESH_MS, () => void refresh(), FILL_CONFIRMATION_EVENT);
  });

  const decide = (confirmationId: string, decision: FillDecision) =>
    underBusy(store, async () => {
      await invoke('decide_browser_fill', { confirmationId, decision });
      order.forget();
      show(store.get().confirmations.filter((c) => c.confirmationId !== confirmationId));
      await refresh();
    });

  return { store, mount: life.mount, unmount: life.unmount, decide };
}

export type FillDialog = ReturnType<typeof createFillDialog>;
