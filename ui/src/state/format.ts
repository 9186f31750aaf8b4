const two = (n: number) => String(n).padStart(2, '0');

function parseTime(value: string): Date | null {
  const time = Date.parse(value);
  return Number.isNaN(time) ? null : new Date(time);
}

/** Local time as YYYY-MM-DD HH:MM:SS; "暂无" for an empty text, the text itself when it is no date. */
export function formatDateTime(value: string | null | undefined): string {
  if (!value) return '暂无';
  const date = parseTime(value);
  if (!date) return value;
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`
  );
}

/** The same rules as formatDateTime, in the form MM-DD HH:MM. */
export function formatShortDateTime(value: string | null | undefined): string {
  if (!value) return '暂无';
  const date = parseTime(value);
  if (!date) return value;
  return `${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

/** The latest of the non-empty timestamps (texts that are no date count as earliest); empty when none. */
export function latestTimestamp(...values: Array<string | null | undefined>): string {
  let best = '';
  let bestTime = Number.NEGATIVE_INFINITY;
  for (const value of values) {
    if (!value) continue;
    const time = Date.parse(value);
    const rank = Number.isNaN(time) ? Number.NEGATIVE_INFINITY : time;
    if (best === '' || rank > bestTime) {
      best = value;
      bestTime = rank;
    }
  }
  return best;
}

export function describeSeconds(seconds: number): string {
  return seconds >= 60 ? `${Math.floor(seconds / 60)} 分钟` : `${seconds} 秒`;
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

/** A size as "n B", "x.x KB", "nn MB" …: one decimal below 10 of a unit above bytes. */
export function formatByteSize(bytes: unknown): string {
  let value = typeof bytes === 'number' ? bytes : Number.NaN;
  if (!Number.isFinite(value) || value <= 0) return '0 B';
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = unit === 0 || value >= 10 ? String(Math.round(value)) : value.toFixed(1);
  return `${shown} ${BYTE_UNITS[unit]}`;
}
