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
