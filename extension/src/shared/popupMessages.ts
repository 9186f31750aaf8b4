// The messages between the toolbar popup and the service worker. The popup names only the tab it
// belongs to (from the browser's own tab list); the worker reads that tab's address itself and
// speaks to its top frame. No secret comes back to the popup except a password it asked to have
// generated, which it shows masked.
import type { DesktopState, MatchSummary } from './messages.ts';

export type PopupRequest =
  | { kind: 'popup_open'; tabId: number }
  | { kind: 'popup_fill'; tabId: number; grantId: string }
  | { kind: 'popup_copy'; tabId: number; grantId: string; field: 'username' | 'password' }
  | { kind: 'popup_generate'; tabId: number }
  | { kind: 'popup_show_desktop'; tabId: number };

export interface PopupView {
  state: DesktopState;
  status: string;
  /** False for a tab whose address the desktop cannot take (a browser page, a file). */
  pageSupported: boolean;
  /** The page's host, for the heading. */
  site: string;
  matches: MatchSummary[];
  warnings: string[];
}

export interface PopupGenerated {
  ok: boolean;
  status: string;
  /** Present only when ok; the popup shows it masked and may copy it. */
  password?: string;
  /** True when the page's focused field took it. */
  inserted?: boolean;
  /** The page's answer when it did not ("no_password_field", "cross_origin_form_action_blocked"). */
  insertStatus?: string;
}
