// The toolbar popup: asks the worker about the active tab and draws the answer.
import type { SimpleAnswer } from '../shared/messages.ts';
import type { PopupGenerated, PopupRequest, PopupView } from '../shared/popupMessages.ts';
import { renderPopup, type PopupActions } from './view.ts';

function ask<T>(message: PopupRequest): Promise<T> {
  return chrome.runtime.sendMessage(message) as Promise<T>;
}

export async function startPopup(root: HTMLElement) {
  // Opened as a page of its own (?tab=N), the popup serves that tab; as the toolbar's popup, the
  // active tab of its window. The worker reads the tab's address from the browser either way.
  const named = Number(new URLSearchParams(location.search).get('tab') ?? 'NaN');
  const [tab] = Number.isInteger(named) ? [{ id: named }] : await chrome.tabs.query({ active: true, currentWindow: true });
  const tabId = tab?.id ?? -1;
  const actions: PopupActions = {
    fill: (grantId) => ask<SimpleAnswer>({ kind: 'popup_fill', tabId, grantId }),
    copy: (grantId, field) => ask<SimpleAnswer>({ kind: 'popup_copy', tabId, grantId, field }),
    generate: () => ask<PopupGenerated>({ kind: 'popup_generate', tabId }),
    showDesktop: () => ask<SimpleAnswer>({ kind: 'popup_show_desktop', tabId }),
    copyText: (text) => navigator.clipboard.writeText(text),
    close: () => window.close(),
  };
  const view = await ask<PopupView>({ kind: 'popup_open', tabId });
  renderPopup(root, view, actions);
}

const root = document.getElementById('popup');
if (root) {
  root.textContent = '正在连接 Tessaryn…';
  void startPopup(root);
}
