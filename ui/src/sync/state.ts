// The server-sync block's own state: the codes typed, the authenticator being bound, the server's
// history, the last short failure reason and the next automatic round. Memory only: no code
// typed or remembered is ever written to local storage.

/** The inputs of the block. */
export interface CloudSyncDraft {
  /** The code for downloads, restores and uploads. */
  totpCode: string;
  /** The code that completes a binding. */
  bindCode: string;
  /** The authenticator secret being bound (Base64) and its QR code. */
  totpSecret: string;
  qrSvg: string;
  /** The same secret as an otpauth URI, for an authenticator that cannot scan. */
  otpauthUri: string;
}

/** A code accepted by the service, kept for a while so the next calls need none. */
export interface RememberedTotp {
  code: string;
  /** Epoch ms; 0 when none is held. */
  expiresAt: number;
}

/** One version the sync service keeps. */
export interface RemoteBackup {
  id: string;
  created_at: string;
  sha256_hash: string;
  size_bytes: number;
  version_tag: string;
}

export interface SyncState {
  cloudSyncDraft: CloudSyncDraft;
  rememberedTotp: RememberedTotp;
  remoteBackups: RemoteBackup[];
  /** The short reason of the last failure ("失败原因"), empty when none. */
  syncFailureReason: string;
  /** Epoch ms of the next automatic round; 0 while none is scheduled. */
  nextAutomaticSyncAt: number;
  /** Edits of this device a sync replaced and kept in the recycle bin, until the user has read them. */
  overwrittenNotices: string[];
}

export const REMEMBERED_TOTP_MS = 600_000;

export const emptyCloudSyncDraft = (): CloudSyncDraft => ({ totpCode: '', bindCode: '', totpSecret: '', qrSvg: '', otpauthUri: '' });

export const initialSyncState = (): SyncState => ({
  cloudSyncDraft: emptyCloudSyncDraft(),
  rememberedTotp: { code: '', expiresAt: 0 },
  remoteBackups: [],
  syncFailureReason: '',
  nextAutomaticSyncAt: 0,
  overwrittenNotices: [],
});

/** The remembered code while it is valid at `now`, else empty. */
export const rememberedCode = (state: SyncState, now: number) =>
  state.rememberedTotp.code !== '' && now < state.rememberedTotp.expiresAt ? state.rememberedTotp.code : '';

/** Whole seconds, rounded up, until the remembered code expires; 0 without one. */
export const rememberedSecondsLeft = (state: SyncState, now: number) =>
  rememberedCode(state, now) === '' ? 0 : Math.ceil((state.rememberedTotp.expiresAt - now) / 1000);

/** The code a server action sends: the one typed, else the remembered one, else none. */
export const syncTotpCode = (state: SyncState, now: number) => state.cloudSyncDraft.totpCode.trim() || rememberedCode(state, now);
