/** The parts of a keyboard event the caps-lock guess reads. */
export interface KeyInfo {
  key: string;
  code?: string;
  repeat?: boolean;
  shiftKey?: boolean;
  capsLockReported?: boolean;
}

const isCapsLockKey = (info: KeyInfo) => info.key === 'CapsLock' || info.key === 'Caps_Lock' || info.code === 'CapsLock';

/**
 * The next caps-lock guess after a key event. Letters tell the state for certain; the CapsLock
 * key itself flips it (once per press); other keys only confirm "on" when the event reports it.
 */
export function nextCapsLockState(current: boolean, type: 'keydown' | 'keyup', info: KeyInfo): boolean {
  if (isCapsLockKey(info)) return type === 'keydown' && !info.repeat ? !current : current;
  if (/^[A-Za-z]$/.test(info.key)) {
    const upper = info.key !== info.key.toLowerCase();
    return upper !== Boolean(info.shiftKey);
  }
  return info.capsLockReported ? true : current;
}

export function keyInfo(event: {
  key: string;
  code: string;
  repeat: boolean;
  shiftKey: boolean;
  getModifierState(key: string): boolean;
}): KeyInfo {
  return {
    key: event.key,
    code: event.code,
    repeat: event.repeat,
    shiftKey: event.shiftKey,
    capsLockReported: event.getModifierState('CapsLock'),
  };
}
