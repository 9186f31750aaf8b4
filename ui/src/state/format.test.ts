import { describe, expect, it } from 'vitest';
import { describeSeconds, formatDateTime, formatShortDateTime, latestTimestamp } from './format';

// The tests run in Asia/Shanghai (UTC+8), so local time is visibly not UTC.
describe('formatDateTime and formatShortDateTime', () => {
  it.each([
    ['', '暂无', '暂无'],
    [null, '暂无', '暂无'],
    ['soon', 'soon', 'soon'],
    ['2025-01-02T03:04:05Z', '2025-01-02 11:04:05', '01-02 11:04'],
    ['2024-12-31T20:00:00+00:00', '2025-01-01 04:00:00', '01-01 04:00'],
  ])('%j → %j / %j', (value, long, short) => {
    expect(formatDateTime(value)).toBe(long);
    expect(formatShortDateTime(value)).toBe(short);
  });
});

describe('latestTimestamp', () => {
  it.each([
    [[], ''],
    [['', null], ''],
    [['2025-01-01T00:00:00Z', '2025-02-01T00:00:00Z', ''], '2025-02-01T00:00:00Z'],
    [['2025-03-01T00:00:00+08:00', '2025-02-28T17:00:00Z'], '2025-02-28T17:00:00Z'],
    [['garbage', '2025-01-01T00:00:00Z'], '2025-01-01T00:00:00Z'],
  ])('%j → %j', (values, expected) => {
    expect(latestTimestamp(...values)).toBe(expected);
  });
});

describe('describeSeconds', () => {
  it.each([
    [0, '0 秒'],
    [30, '30 秒'],
    [59, '59 秒'],
    [60, '1 分钟'],
    [150, '2 分钟'],
  ])('%d → %j', (seconds, text) => {
    expect(describeSeconds(seconds)).toBe(text);
  });
});
