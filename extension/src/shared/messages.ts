// The messages between the extension's own parts. The content script in each frame knows the page
// (its fields, the user's clicks, a submitted form); the service worker alone talks to the desktop
// through the native host and turns these into bridge requests with the tab and frame the browser
// reports for the sender, so a page can never pick another tab's or frame's identity.
//
// Secrets (a filled password, a captured password, a generated one) travel only in the answer to
// the one message that needs them and are never kept by either side.

/** A match as the desktop lists it: never a secret. */
export interface MatchSummary {
  grantId: string;
  recordId: string;
  title: string;
  username: string;
  /** The desktop's risk for this page: "normal", "confirm" (a related address) or "high". */
  risk?: 'normal' | 'confirm' | 'high';
}

/** The desktop's state as the popup and the inline list show it. */
export type DesktopState =
  | 'vault_unlocked'
  | 'vault_locked'
  | 'screen_locked'
  | 'desktop_not_running'
  | 'host_missing'
  | 'host_refused'
  | 'error';

/** What the content script asks of the service worker (chrome.runtime.sendMessage). */
export type ContentRequest =
  // The page's login fields were found; `actionOrigin` is the form's action origin, when it has one.
  | { kind: 'matches'; actionOrigin?: string }
  // The user chose a match in the inline list (a click on the page: a user gesture).
  | { kind: 'fill'; grantId: string; actionOrigin?: string }
  // The user chose "copy" for a field of a match.
  | { kind: 'copy'; grantId: string; field: 'username' | 'password' }
  // A form was submitted with a password; the worker decides between save and update.
  | { kind: 'captured'; username: string; password: string; actionOrigin?: string; recordId?: string }
  // The user asked for the desktop window.
  | { kind: 'show_desktop' };

export interface MatchesAnswer {
  state: DesktopState;
  /** The status code of the desktop's answer, or the error code. */
  status: string;
  matches: MatchSummary[];
  /** Warning codes: "insecure_http", "idn_or_punycode", "ip_address_login", "non_default_port", "cross_origin_form_action". */
  warnings: string[];
}

export interface FillAnswer {
  ok: boolean;
  status: string;
  /** Present only when ok: filled into the page at once, then dropped. */
  username?: string;
  password?: string;
}

export interface SimpleAnswer {
  ok: boolean;
  status: string;
}

/** What the service worker (or the popup through it) asks of a frame's content script (chrome.tabs.sendMessage with a frameId). */
export type FrameRequest =
  // Fill the frame's login form with these values (a fill the popup started).
  | { kind: 'fill_values'; username?: string; password?: string }
  // Put a generated password into the focused (or the first) password field.
  | { kind: 'insert_password'; password: string }
  // Describe the frame's login form, for the popup.
  | { kind: 'describe' };

export interface FrameDescription {
  hasLoginForm: boolean;
  actionOrigin?: string;
}
