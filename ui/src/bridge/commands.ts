// Every back-end command the page calls: its name, the argument object it sends (camelCase keys)
// and the answer it reads. Screens call commands only through `Invoke`, so a name missing here,
// a misspelt argument or a wrong answer type fails the type check.

/** A JSON object as the back end sends or receives it. */
export type JsonObject = Record<string, unknown>;

/**
 * A masked vault document (`get_vault_data` and the unlock, create and restore answers); the page
 * normalises it on arrival, so its members are read defensively.
 */
export type VaultAnswer = JsonObject;
/** A record, draft, template, category or project as the back end answers it. */
export type EntityAnswer = JsonObject;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface ConnectionInput {
  protocol: string;
  host: string;
  port: string;
  username: string;
}

export interface TrayReminderStatus {
  due_count: number;
  next_at: string;
}

export interface DeviceAuthorizationAnswer {
  request_id?: string;
  matching_number?: string | number;
  expires_at?: string;
  status?: string;
  recovery_method?: string;
  recovery_available_at?: string;
  handled_at?: string;
}

export interface RemoteVaultEntry {
  vault_id?: string;
  account_id?: string;
  updated_at?: string;
  size_bytes?: number;
  version_tag?: string;
  sha256_hash?: string;
}

/** The version host's answer. */
export interface TessarynVersionAnswer {
  latest_version?: string;
  download_url?: string;
  sha256?: string;
  message?: string;
  force_update?: boolean;
}

export interface DownloadedUpdateAnswer {
  path?: string;
  file_name?: string;
  size_bytes?: number;
  sha256?: string;
}

/** The answer of a sync call (a round, an upload, a download, the current version's details). */
export interface ServerSyncOutcome {
  status?: string;
  message?: string;
  remote_version?: string;
  remote_hash?: string;
  local_hash?: string;
  local_generation?: number;
  remote_generation?: number;
  remote_updated_at?: string;
  synced_at?: string;
  /** An edit of this device that another device's edit of the same field replaced (kept in the recycle bin). */
  notices?: string[];
}

/** One version the sync service keeps of the vault. */
export interface ServerSyncBackupAnswer {
  id?: string;
  sha256_hash?: string;
  size_bytes?: number;
  version_tag?: string;
  created_at?: string;
  schema_rollout_waiting?: boolean;
}

/** What `server_sync_configure` binds; an empty `sync_token` uses the configured connection. */
export interface ServerSyncConfigInput {
  sync_token: string;
  account_id: string;
  vault_id: string;
  totp_secret: string;
  totp_code: string;
}

/** One backup file: where it is, its BLAKE3 digest (hex), its size and its time. */
export interface BackupEntryAnswer {
  path?: string;
  blake3_hash?: string;
  size_bytes?: number;
  created_at?: string;
}

export interface ImportPreviewRecordAnswer {
  index?: number;
  title?: string;
  source_type?: string;
  username_masked?: string;
  url_display?: string;
  target_template_type?: string;
  valid?: boolean;
}

export interface ImportFieldAnswer {
  source_field?: string;
  sample_masked?: string;
  suggested_target?: string;
  sensitive?: boolean;
}

export interface ImportIssueAnswer {
  row?: number;
  code?: string;
  message?: string;
  blocking?: boolean;
}

export interface ImportPreviewAnswer {
  session_id?: string;
  source?: string;
  source_label?: string;
  detected_encoding?: string;
  file_size_bytes?: number;
  file_hash?: string;
  original_count?: number;
  importable_count?: number;
  invalid_count?: number;
  records?: ImportPreviewRecordAnswer[];
  fields?: ImportFieldAnswer[];
  issues?: ImportIssueAnswer[];
  unknown_fields?: string[];
}

export interface ImportDuplicateAnswer {
  existing_record_id?: string;
  kind?: string;
  imported_title?: string;
  existing_title?: string;
  import_index?: number;
  password_conflict?: boolean;
  totp_conflict?: boolean;
  custom_field_conflict?: boolean;
  suggested_action?: string;
}

export interface ImportDryRunAnswer {
  session_id?: string;
  source_label?: string;
  original_count?: number;
  candidate_count?: number;
  invalid_count?: number;
  duplicate_count?: number;
  create_count?: number;
  skip_count?: number;
  merge_count?: number;
  overwrite_count?: number;
  keep_both_count?: number;
  warning_count?: number;
  duplicates?: ImportDuplicateAnswer[];
  ready?: boolean;
}

export interface ImportExecutionAnswer {
  source?: string;
  original_count?: number;
  success_count?: number;
  skipped_count?: number;
  merged_count?: number;
  overwritten_count?: number;
  kept_both_count?: number;
  invalid_count?: number;
  warning_count?: number;
  executed_at?: string;
  recovery_point?: string;
}

/** The plan the dry run checks and the execution carries out (snake_case, as the back end reads it). */
export interface ImportPlanRequest {
  session_id: string;
  mappings: Array<{ source_field: string; target_field: string }>;
  default_duplicate_action: string;
  duplicate_decisions: Array<{ import_index: number; action: string }>;
  target_category_id: string;
  target_template_id: string;
  target_project_id: string;
}

export interface TotpSetupAnswer {
  secret_base64?: string;
  otpauth_uri?: string;
  qr_svg?: string;
}

/** One page of the breach check: fields from `offset` on, at most `limit` of them. */
export interface BreachScanRequest {
  offset: number;
  limit: number;
  scope: string;
  recordId: string;
  staleDays: number;
}

/** The answer of one page; `nextOffset` is null after the last page. */
export interface BreachScanPage {
  checkedAt?: string;
  totalFields?: number;
  processedFields?: number;
  nextOffset?: number | null;
  breachedFields?: number;
  failedFields?: number;
}

/** The browser-integration choices the user makes in the panel. */
export interface BrowserPreferences {
  allow_save_new_login: boolean;
  allow_password_update: boolean;
  default_match_mode: string;
  clipboard_clear_seconds: number;
}

/** The registration as the integration commands answer it. */
export interface BrowserRegistrationAnswer {
  chromeRegistered?: boolean;
  edgeRegistered?: boolean;
  pathValid?: boolean;
  hostVersion?: string;
  protocolVersion?: number;
  hostPath?: string;
  chromeExtensionId?: string;
  edgeExtensionId?: string;
  preferences?: Partial<BrowserPreferences>;
}

export interface BrowserBridgeEventAnswer {
  occurredAt?: string;
  browser?: string;
  operation?: string;
  success?: boolean;
  reason?: string;
}

export interface BrowserIntegrationStatusAnswer {
  registration?: BrowserRegistrationAnswer;
  /** Newest first. */
  events?: BrowserBridgeEventAnswer[];
  lastConnectedAt?: string | null;
  /** Where the unpacked extension lies: the package's folder, or a checkout's extension/dist. */
  extensionFolder?: { path?: string; exists?: boolean };
}

/** A login a web page proposed; its password never reaches the page. */
export interface BrowserCaptureProposalAnswer {
  captureId?: string;
  operation?: string;
  site?: string;
  title?: string;
  usernameHint?: string;
}

/** A page waiting for the user's yes before a password leaves; no password in it. */
export interface BrowserFillConfirmationAnswer {
  confirmationId?: string;
  action?: string;
  site?: string;
  title?: string;
  username?: string;
  reasons?: string[];
  alwaysOffered?: boolean;
  expiresAt?: number;
}

type Command<Args, Answer> = { args: Args; answer: Answer };
type NoArgs = Record<string, never>;

export interface Commands {
  // ---- the desktop shell ----
  'shell:clipboard_write_text': Command<{ text: string }, null>;
  'shell:clipboard_read_text': Command<NoArgs, string | null>;
  'shell:open_dialog': Command<
    { multiple: boolean; filters: FileFilter[]; title?: string; defaultPath?: string; directory?: boolean },
    string | string[] | null
  >;
  'shell:save_dialog': Command<{ title: string; defaultPath: string; filters: FileFilter[] }, string | null>;
  'shell:open_url': Command<{ url: string }, null>;

  // ---- application ----
  tessaryn_current_version: Command<NoArgs, string>;
  take_tessaryn_update_status: Command<NoArgs, string | null>;
  tessaryn_distribution_channel: Command<NoArgs, string>;
  check_tessaryn_version: Command<NoArgs, TessarynVersionAnswer | null>;
  download_tessaryn_update: Command<{ downloadUrl: string; expectedSha256: string }, DownloadedUpdateAnswer | null>;
  quit_tessaryn_app: Command<NoArgs, null>;
  set_close_to_tray: Command<{ enabled: boolean }, null>;
  set_window_capture_protection: Command<{ enabled: boolean }, null>;
  update_tray_reminder_status: Command<{ status: TrayReminderStatus }, null>;
  launch_server_connection: Command<{ input: ConnectionInput }, null>;

  // ---- vault files and sessions ----
  vault_exists: Command<{ vaultPath: string }, boolean>;
  resolved_vault_path: Command<{ vaultPath: string }, string>;
  default_vault_path: Command<NoArgs, string>;
  create_vault: Command<{ password: string; vaultPath: string }, null>;
  unlock_vault: Command<{ password: string; vaultPath: string }, VaultAnswer>;
  unlock_delay_remaining: Command<NoArgs, number>;
  lock_vault: Command<NoArgs, null>;
  lock_vault_session: Command<NoArgs, { app_lock_required?: boolean } | null>;
  get_vault_data: Command<NoArgs, VaultAnswer>;
  verify_vault_profile_removal: Command<
    {
      password: string;
      vaultPath: string;
      remoteUnlockEnabled: boolean;
      accountId: string;
      vaultId: string;
      totpCode: string;
    },
    null
  >;
  send_login_telegram_notification: Command<NoArgs, string | null>;

  // ---- application lock and identity confirmation ----
  unlock_app_lock: Command<{ appPassword: string }, VaultAnswer>;
  app_lock_delay_remaining: Command<NoArgs, number>;
  configure_app_lock: Command<
    { enabled: boolean; currentPassword: string; newAppPassword: string; remoteTotpCode: string },
    { enabled?: boolean } | null
  >;
  windows_hello_availability: Command<NoArgs, string>;
  /** Where the device store's per-user key lives: "secret_service" or "file". */
  device_key_storage_status: Command<NoArgs, string>;
  verify_windows_hello: Command<NoArgs, null>;
  change_master_password: Command<{ currentPassword: string; newPassword: string; remoteTotpCode: string }, null>;

  // ---- remote unlock, device authorisation and restore from the server ----
  create_remote_assisted_vault: Command<
    { password: string; vaultPath: string; serverUrl: string; accountId: string; totpSecret: string; totpCode: string },
    VaultAnswer
  >;
  unlock_remote_assisted_vault: Command<
    { password: string; vaultPath: string; serverUrl: string; accountId: string; vaultId: string; totpCode: string },
    VaultAnswer
  >;
  remote_unlock_server_health: Command<
    { serverUrl: string },
    { status?: unknown; server_storage_configured?: unknown; remote_unlock?: unknown } | null
  >;
  remote_vault_name_status: Command<{ accountId: string }, { available?: unknown; occupied?: unknown } | null>;
  generate_remote_totp_setup: Command<{ accountLabel: string; issuer: string }, TotpSetupAnswer | null>;
  begin_device_authorization: Command<
    { serverUrl: string; accountId: string; vaultId: string },
    DeviceAuthorizationAnswer | null
  >;
  device_authorization_status: Command<{ vaultId: string }, DeviceAuthorizationAnswer | null>;
  start_lost_device_recovery: Command<
    { vaultId: string; method: 'telegram' | 'delayed_48h'; totpCode: string },
    DeviceAuthorizationAnswer | null
  >;
  verify_device_recovery_telegram: Command<{ vaultId: string; code: string }, DeviceAuthorizationAnswer | null>;
  finalize_delayed_device_recovery: Command<{ vaultId: string; totpCode: string }, DeviceAuthorizationAnswer | null>;
  list_remote_server_vaults: Command<{ accountId: string; totpCode: string }, RemoteVaultEntry[]>;
  bind_device_recovery_telegram: Command<{ botToken: string; chatId: string; totpCode: string }, null>;
  enable_remote_unlock_for_current_vault: Command<
    { currentPassword: string; serverUrl: string; accountId: string; totpSecret: string; totpCode: string },
    VaultAnswer
  >;
  replace_remote_unlock_totp: Command<
    { serverUrl: string; currentTotpCode: string; newTotpSecret: string; newTotpCode: string },
    VaultAnswer
  >;
  list_authorized_devices: Command<NoArgs, JsonObject[] | null>;
  list_pending_device_authorizations: Command<NoArgs, JsonObject[] | null>;
  decide_device_authorization: Command<
    { requestId: string; decision: 'approve' | 'reject' | 'not_me'; selectedNumber: string },
    null
  >;
  revoke_authorized_device: Command<{ targetDeviceId: string; masterPassword: string; totpCode: string }, null>;
  revoke_current_device: Command<{ masterPassword: string; totpCode: string }, null>;
  bootstrap_current_device_authorization: Command<{ totpCode: string }, null>;
  restore_remote_server_vault: Command<
    {
      password: string;
      vaultPath: string;
      accountId: string;
      vaultId: string;
      syncTotpCode: string;
      remoteTotpCode: string;
    },
    VaultAnswer
  >;

  // ---- records, reveal and copy ----
  add_record: Command<{ record: JsonObject }, EntityAnswer>;
  update_record: Command<{ record: JsonObject }, EntityAnswer>;
  delete_record: Command<{ recordId: string }, null>;
  get_record_for_edit: Command<{ recordId: string }, EntityAnswer>;
  increment_record_view_count: Command<{ recordId: string }, EntityAnswer>;
  reveal_sensitive_field: Command<{ recordId: string; fieldKey: string }, string>;
  copy_sensitive_field: Command<{ recordId: string; fieldKey: string }, string>;

  // ---- unfinished records, recycle bin, login history ----
  save_draft: Command<{ draft: JsonObject }, EntityAnswer>;
  get_draft_for_edit: Command<{ draftId: string }, EntityAnswer>;
  delete_draft: Command<{ draftId: string }, null>;
  clear_drafts: Command<NoArgs, null>;
  restore_recycle_bin_record: Command<{ entryId: string }, EntityAnswer>;
  permanently_delete_recycle_bin_record: Command<{ entryId: string }, null>;
  empty_recycle_bin: Command<NoArgs, null>;
  clear_login_history: Command<NoArgs, null>;

  // ---- templates and reminders ----
  add_template: Command<{ template: JsonObject }, EntityAnswer>;
  update_template: Command<{ template: JsonObject }, EntityAnswer>;
  copy_template: Command<{ templateId: string }, EntityAnswer>;
  reset_system_template: Command<{ templateId: string }, EntityAnswer>;
  delete_template: Command<{ templateId: string }, null>;
  toggle_reminder: Command<{ reminderId: string; enabled: boolean }, EntityAnswer>;
  delete_reminder: Command<{ reminderId: string }, null>;

  // ---- categories and projects ----
  add_category: Command<{ category: { name: string; icon: string; default_template_id: string } }, EntityAnswer>;
  rename_category: Command<
    { category: { id: string; name: string; icon: string; default_template_id: string } },
    EntityAnswer
  >;
  delete_category: Command<{ categoryId: string }, null>;
  reorder_categories: Command<{ categoryIds: string[] }, EntityAnswer[]>;
  add_project: Command<{ project: { name: string; description: string } }, EntityAnswer>;
  update_project: Command<{ project: { id: string; name: string; description: string } }, EntityAnswer>;
  delete_project: Command<{ projectId: string }, null>;
  reorder_projects: Command<{ projectIds: string[] }, EntityAnswer[]>;

  // ---- password health ----
  run_local_password_health_scan: Command<NoArgs, JsonObject>;
  run_password_breach_scan: Command<{ request: BreachScanRequest }, BreachScanPage>;
  cancel_password_health_scan: Command<NoArgs, null>;
  ignore_password_health_issue: Command<
    { recordId: string; fieldKey: string; issueType: string; ignoredUntil: string; reason: string },
    null
  >;
  restore_password_health_issue: Command<{ recordId: string; fieldKey: string; issueType: string }, null>;
  save_password_health_settings: Command<{ stalePasswordDays: number }, null>;

  // ---- Telegram, backups and sync settings ----
  save_notification_settings: Command<{ settings: JsonObject }, JsonObject>;
  test_telegram_safe_message: Command<{ settings: JsonObject; message: string }, string>;
  save_backup_settings: Command<{ settings: JsonObject }, JsonObject>;

  // ---- server sync ----
  server_sync_configure: Command<{ config: ServerSyncConfigInput }, JsonObject>;
  server_sync_status: Command<NoArgs, JsonObject>;
  server_sync_disconnect: Command<NoArgs, JsonObject>;
  server_sync_set_automatic: Command<{ enabled: boolean; totpCode: string; backupDir: string }, ServerSyncOutcome | null>;
  server_sync_auto: Command<{ backupDir: string }, ServerSyncOutcome | null>;
  server_sync_locked_fast_forward: Command<{ vaultPath: string; backupDir: string }, ServerSyncOutcome | null>;
  server_sync_upload: Command<{ force: boolean; totpCode: string }, ServerSyncOutcome | null>;
  server_sync_upload_remote_session: Command<{ force: boolean; totpCode: string }, ServerSyncOutcome | null>;
  server_sync_upload_backup: Command<{ totpCode: string }, ServerSyncBackupAnswer | null>;
  server_sync_list_backups: Command<{ totpCode: string }, ServerSyncBackupAnswer[] | null>;
  server_sync_delete_old_backups: Command<{ keepLatest: number; totpCode: string }, number>;
  server_sync_download_backup: Command<{ backupId: string; backupDir: string; totpCode: string }, ServerSyncOutcome | null>;
  server_sync_current_info: Command<{ totpCode: string }, ServerSyncOutcome | null>;
  server_sync_download: Command<{ force: boolean; backupDir: string; totpCode: string }, ServerSyncOutcome | null>;
  retry_pending_remote_backup: Command<NoArgs, string>;

  // ---- import, plaintext export and encrypted backups ----
  prepare_import_preview: Command<{ source: string; filePath: string }, ImportPreviewAnswer>;
  clear_import_preview: Command<NoArgs, null>;
  dry_run_import: Command<{ request: ImportPlanRequest }, ImportDryRunAnswer>;
  execute_import: Command<{ request: ImportPlanRequest }, ImportExecutionAnswer>;
  export_plaintext_csv: Command<
    { exportPath: string; currentPassword: string; remoteTotpCode: string; confirmExportAll: boolean },
    { path?: string; record_count?: number; size_bytes?: number; created_at?: string }
  >;
  export_encrypted_backup: Command<{ backupPath: string }, BackupEntryAnswer>;
  restore_encrypted_backup: Command<{ backupPath: string; vaultPath: string }, BackupEntryAnswer>;
  create_versioned_backup: Command<{ backupDir: string }, BackupEntryAnswer>;
  list_encrypted_backups: Command<{ backupDir: string }, BackupEntryAnswer[]>;

  // ---- browser integration ----
  browser_integration_status: Command<NoArgs, BrowserIntegrationStatusAnswer>;
  list_browser_capture_proposals: Command<NoArgs, BrowserCaptureProposalAnswer[]>;
  register_browser_integration: Command<{ chromeExtensionId: string; edgeExtensionId: string }, BrowserRegistrationAnswer>;
  remove_browser_integration: Command<NoArgs, BrowserRegistrationAnswer>;
  save_browser_integration_preferences: Command<{ preferences: BrowserPreferences }, BrowserRegistrationAnswer>;
  decide_browser_capture: Command<{ captureId: string; approve: boolean }, null>;
  list_browser_fill_confirmations: Command<NoArgs, BrowserFillConfirmationAnswer[]>;
  decide_browser_fill: Command<{ confirmationId: string; decision: 'allow_once' | 'always_allow' | 'deny' }, null>;
  download_browser_extension: Command<{ targetPath: string }, { path?: string; file_name?: string; size_bytes?: number; sha256?: string }>;

  // ---- password generator ----
  generate_secure_password: Command<{ config: JsonObject }, JsonObject>;
  generate_secure_passphrase: Command<{ config: JsonObject }, JsonObject>;
}

export type CommandName = keyof Commands;
export type ArgsOf<N extends CommandName> = Commands[N]['args'];
export type AnswerOf<N extends CommandName> = Commands[N]['answer'];

/** A command without arguments is called with its name alone. */
type ArgList<N extends CommandName> = ArgsOf<N> extends NoArgs ? [] : [args: ArgsOf<N>];

/** Calls one command of the table; resolves to its answer, rejects with the back end's error text. */
export type Invoke = <N extends CommandName>(cmd: N, ...args: ArgList<N>) => Promise<AnswerOf<N>>;

/** The events the page listens to, with their payloads. */
export interface Events {
  'tessaryn://password-health-progress': unknown;
  'tessaryn://emergency-lock': unknown;
  'tessaryn://close-requested': unknown;
  'tessaryn://focus-changed': unknown;
  'tessaryn://desktop-locked': unknown;
  'tessaryn://browser-capture-proposed': unknown;
  'tessaryn://browser-fill-confirmation-requested': unknown;
  'tessaryn://download-progress': unknown;
}
export type EventName = keyof Events;
