/** Terms with their values, each pair in its own row (rendered as text). */
export function TermList({ className, rows }: { className: string; rows: ReadonlyArray<readonly [string, string]> }) {
  return (
    <dl className={className}>
      {rows.map(([term, value]) => (
        <div key={term}>
          <dt>{term}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}
