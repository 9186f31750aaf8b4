// A few line icons drawn as React elements (never as markup text), hidden from assistive technology.
const PATHS = {
  'chevron-left': 'M15 18l-6-6 6-6',
  'chevron-right': 'M9 18l6-6-6-6',
  save: 'M5 3h11l3 3v15H5zM8 3v6h8V3M8 21v-7h8v7',
  rotate: 'M3 12a9 9 0 1 0 3-6.7M3 4v5h5',
  warning: 'M12 3l10 18H2zM12 10v5M12 18v.5',
  lock: 'M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4',
} as const;

export type IconName = keyof typeof PATHS;

/** One stroked 24×24 path at 16 px; the shared drawing of every icon set. */
export function LineIcon({ d, className, name }: { d: string; className?: string; name?: string }) {
  return (
    <svg
      className={['icon', className].filter(Boolean).join(' ')}
      data-glyph={name}
      aria-hidden="true"
      focusable="false"
      width="16"
      height="16"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      <path d={d} />
    </svg>
  );
}

export function Icon({ name }: { name: IconName }) {
  return <LineIcon d={PATHS[name]} />;
}
