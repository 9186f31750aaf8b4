import { describe, expect, it } from 'vitest';
import { createTestApp } from '../testApp';

// The command table is checked by the type checker: each marked line below must fail it, and the
// build fails when one of them stops failing, so the check itself cannot quietly go away.
describe('typed commands', () => {
  it('accept only the names, arguments and answers the table lists', async () => {
    const { root } = createTestApp({ vault_exists: () => true });
    const exists: boolean = await root.invoke('vault_exists', { vaultPath: 'a.enc' });
    expect(exists).toBe(true);

    // @ts-expect-error a command name missing from the table
    await expect(root.invoke('vault_exist', { vaultPath: 'a.enc' })).rejects.toBe('unknown command vault_exist');
    // @ts-expect-error an argument the command does not take
    await root.invoke('vault_exists', { path: 'a.enc' });
    // @ts-expect-error the arguments are missing
    await root.invoke('vault_exists');
    // @ts-expect-error a command without arguments is given some
    await root.invoke('lock_vault', { full: true });
    // @ts-expect-error the answer is a boolean, not text
    const wrong: string = await root.invoke('vault_exists', { vaultPath: 'a.enc' });
    expect(typeof wrong).toBe('boolean');
  });
});
