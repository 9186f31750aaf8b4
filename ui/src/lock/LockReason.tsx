/** Why the vault was locked, kept on the lock screens until the user unlocks or moves on. */
export function LockReason({ reason }: { reason: string }) {
  return (
    <p className="lock-reason" aria-label="锁定原因">
      {reason}
    </p>
  );
}
