import { describe, expect, it } from 'vitest';
import { nextCapsLockState, type KeyInfo } from './capsLock';

describe('nextCapsLockState', () => {
  it.each<[string, boolean, 'keydown' | 'keyup', KeyInfo, boolean]>([
    ['CapsLock flips on', false, 'keydown', { key: 'CapsLock' }, true],
    ['CapsLock flips off', true, 'keydown', { key: 'CapsLock' }, false],
    ['the X11 key name flips', false, 'keydown', { key: 'Caps_Lock' }, true],
    ['the key code flips', false, 'keydown', { key: 'Unidentified', code: 'CapsLock' }, true],
    ['an auto-repeat does not flip', true, 'keydown', { key: 'CapsLock', repeat: true }, true],
    ['releasing CapsLock changes nothing', true, 'keyup', { key: 'CapsLock' }, true],
    ['upper case without Shift is on', false, 'keydown', { key: 'A' }, true],
    ['lower case with Shift is on', false, 'keyup', { key: 'a', shiftKey: true }, true],
    ['upper case with Shift is off', true, 'keydown', { key: 'A', shiftKey: true }, false],
    ['lower case without Shift is off', true, 'keydown', { key: 'a' }, false],
    ['a digit leaves it', true, 'keydown', { key: '1' }, true],
    ['a digit leaves it off', false, 'keydown', { key: '1' }, false],
    ['a digit with the modifier reported turns it on', false, 'keydown', { key: '1', capsLockReported: true }, true],
    ['a non-Latin letter is not a letter', true, 'keydown', { key: 'é' }, true],
  ])('%s', (_name, current, type, info, expected) => {
    expect(nextCapsLockState(current, type, info)).toBe(expected);
  });
});
