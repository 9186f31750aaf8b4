// What the browser-integration panel and the capture dialog read from the back end, read
// defensively, and the fixed texts and choices both show.
import type { BrowserPreferences } from '../bridge/commands';
import { asObject, isObject, number, text } from '../state/vaultView';

export type { BrowserPreferences };

export const CAPTURE_PROPOSED_EVENT = 'tessaryn://browser-capture-proposed';
export const FILL_CONFIRMATION_EVENT = 'tessaryn://browser-fill-confirmation-requested';
export type IntegrationEvent = typeof CAPTURE_PROPOSED_EVENT | typeof FILL_CONFIRMATION_EVENT;
export const PANEL_REFRESH_MS = 5_000;
export const DIALOG_REFRESH_MS = 3_000;
export const MAX_SHOWN_EVENTS = 8;
export const EXTENSION_ID_LENGTH = 32;

export const EXTENSION_PACKAGE_NAME = 'Tessaryn-browser-extension.zip';
export const EXTENSION_PACKAGE_FILTERS = [{ name: 'Tessaryn 浏览器扩展包', extensions: ['zip'] }];

export interface Registration {
  chromeRegistered: boolean;
  edgeRegistered: boolean;
  pathValid: boolean;
  hostVersion: string;
  protocolVersion: number;
  hostPath: string;
  chromeExtensionId: string;
  edgeExtensionId: string;
  preferences: BrowserPreferences;
}

export interface BridgeEvent {
  occurredAt: string;
  browser: string;
  operation: string;
  success: boolean;
  reason: string;
}

export interface IntegrationStatus {
  registration: Registration;
  /** Newest first. */
  events: BridgeEvent[];
  /** Empty when no extension has connected yet. */
  lastConnectedAt: string;
  extensionFolder: ExtensionFolder;
}

export interface CaptureProposal {
  captureId: string;
  operation: string;
  site: string;
  title: string;
  usernameHint: string;
}

/** A web page waits for the user's yes before a password leaves the desktop. */
export interface FillConfirmation {
  confirmationId: string;
  /** "fill" or "copy_password". */
  action: string;
  /** The page's origin. */
  site: string;
  title: string;
  username: string;
  /** Why the page is risky; empty for a plain first fill. */
  reasons: string[];
  /** "始终允许此站点" is offered: never on a risky page. */
  alwaysOffered: boolean;
}

export type FillDecision = 'allow_once' | 'always_allow' | 'deny';

/** Where the unpacked extension lies for the browser to load. */
export interface ExtensionFolder {
  path: string;
  exists: boolean;
}

export const defaultPreferences = (): BrowserPreferences => ({
  allow_save_new_login: true,
  allow_password_update: true,
  default_match_mode: 'exact_host',
  clipboard_clear_seconds: 30,
});

const flag = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);

function normalizePreferences(value: unknown): BrowserPreferences {
  const raw = asObject(value);
  const defaults = defaultPreferences();
  return {
    allow_save_new_login: flag(raw.allow_save_new_login, defaults.allow_save_new_login),
    allow_password_update: flag(raw.allow_password_update, defaults.allow_password_update),
    default_match_mode: text(raw.default_match_mode) || defaults.default_match_mode,
    clipboard_clear_seconds: number(raw.clipboard_clear_seconds, defaults.clipboard_clear_seconds),
  };
}

function normalizeRegistration(value: unknown): Registration {
  const raw = asObject(value);
  return {
    chromeRegistered: raw.chromeRegistered === true,
    edgeRegistered: raw.edgeRegistered === true,
    pathValid: raw.pathValid === true,
    hostVersion: text(raw.hostVersion),
    // A host that does not say speaks the first protocol.
    protocolVersion: number(raw.protocolVersion, 1),
    hostPath: text(raw.hostPath),
    chromeExtensionId: text(raw.chromeExtensionId),
    edgeExtensionId: text(raw.edgeExtensionId),
    preferences: normalizePreferences(raw.preferences),
  };
}

const objects = (value: unknown) => (Array.isArray(value) ? value.filter(isObject) : []);

export function normalizeStatus(value: unknown): IntegrationStatus {
  const raw = asObject(value);
  return {
    registration: normalizeRegistration(raw.registration),
    events: objects(raw.events).map((event) => ({
      occurredAt: text(event.occurredAt),
      browser: text(event.browser),
      operation: text(event.operation),
      success: event.success === true,
      reason: text(event.reason),
    })),
    lastConnectedAt: text(raw.lastConnectedAt),
    extensionFolder: {
      path: text(asObject(raw.extensionFolder).path),
      exists: asObject(raw.extensionFolder).exists === true,
    },
  };
}

export function normalizeFillConfirmations(value: unknown): FillConfirmation[] {
  return objects(value)
    .map((item) => ({
      confirmationId: text(item.confirmationId),
      action: text(item.action),
      site: text(item.site),
      title: text(item.title),
      username: text(item.username),
      reasons: Array.isArray(item.reasons) ? item.reasons.filter((r): r is string => typeof r === 'string') : [],
      alwaysOffered: item.alwaysOffered === true,
    }))
    .filter((confirmation) => confirmation.confirmationId !== '');
}

const FILL_RISK_TEXTS: Record<string, string> = {
  insecure_http: '此网页未加密（http），填写的密码可能被他人看到',
  idn_or_punycode: '网址含国际化或 Punycode 域名，可能是仿冒网站',
  ip_address_login: '网址是 IP 地址而不是域名',
  non_default_port: '网址使用了非标准端口',
  other_origin_match: '记录保存的网址与此网页不完全相同',
};

/** The risk in words; a code this page does not know is shown as it came. */
export const fillRiskText = (reason: string) => FILL_RISK_TEXTS[reason] ?? reason;

export const fillActionLabel = (action: string) => (action === 'copy_password' ? '复制密码到剪贴板' : '填写账号和密码');

export function normalizeProposals(value: unknown): CaptureProposal[] {
  return objects(value)
    .map((item) => ({
      captureId: text(item.captureId),
      operation: text(item.operation),
      site: text(item.site),
      title: text(item.title),
      usernameHint: text(item.usernameHint),
    }))
    .filter((proposal) => proposal.captureId !== '');
}

/** Some browser is registered: only then are its permissions offered. */
export const isRegistered = (registration: Registration) => registration.chromeRegistered || registration.edgeRegistered;

export const operationLabel = (operation: string) => (operation === 'propose_update' ? '更新已有登录' : '保存新登录');

export const proposalLine = (proposal: CaptureProposal) =>
  `${proposal.site} · ${proposal.title} · 账号 ${proposal.usernameHint}`;

export const eventOutcome = (event: BridgeEvent) => (event.success ? '通过' : `拒绝：${event.reason}`);

export const MATCH_MODE_CHOICES: ReadonlyArray<[string, string]> = [
  ['exact_host', '精确主机（默认）'],
  ['exact_origin', '精确来源'],
  ['exact_url', '精确网址'],
  ['base_domain', '基础域（较宽松）'],
];

export const CLIPBOARD_CLEAR_CHOICES: ReadonlyArray<[string, string]> = [
  ['10', '10 秒'],
  ['30', '30 秒'],
  ['60', '60 秒'],
];
