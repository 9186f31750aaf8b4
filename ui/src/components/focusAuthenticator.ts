export const AUTHENTICATOR_FOCUS_DELAY_MS = 180;

function isShown(element: HTMLElement): boolean {
  if (element.closest('[hidden]')) return false;
  const check = (element as HTMLElement & { checkVisibility?: () => boolean }).checkVisibility;
  return typeof check === 'function' ? check.call(element) : true;
}

/**
 * Brings the first usable authenticator-code input into the middle of the view and focuses it
 * once the smooth scroll had time to run. Answers a cancel for the pending focus.
 */
export function focusAuthenticatorInput(root: ParentNode = document): () => void {
  const input = [...root.querySelectorAll<HTMLInputElement>('input[data-google-totp-input="true"]')].find(
    (element) => !element.disabled && isShown(element),
  );
  if (!input) return () => {};
  input.scrollIntoView?.({ behavior: 'smooth', block: 'center' });
  const timer = setTimeout(() => input.focus({ preventScroll: true }), AUTHENTICATOR_FOCUS_DELAY_MS);
  return () => clearTimeout(timer);
}
