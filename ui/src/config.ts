/** Base address of the key service, sent as `serverUrl` to the remote-unlock commands. */
export const keyServiceBaseUrl = 'https://keys.tessaryn.invalid/api';
/** Base address of the sync service, kept in vault profiles. */
export const syncServiceBaseUrl = 'https://sync.tessaryn.invalid/api';

export const DEFAULT_VAULT_FILE = 'vault.enc';
export const PRODUCT_NAME = 'Tessaryn';
