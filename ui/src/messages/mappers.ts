import { formatDateTime } from '../state/format';
import { errorText, firstMatch } from './errorText';

export const SYNC_TIPS = [
  '1. 确认 6 位验证码来自当前保险箱绑定的 Google Authenticator。',
  '2. 打开手机和电脑的自动校准时间，时间不同步会导致验证码失效。',
  '3. 确认网络可用后重试。',
].join(' ');

const withTips = (message: string) => `${message} ${SYNC_TIPS}`;

export type SyncOperation = 'download' | 'force_download' | 'upload' | 'force_upload' | 'backup' | 'list' | 'restore' | 'bind';

/** The fragment every refusal of a key header from before a master-password change carries; its text is shown as it is. */
export const OLDER_KEY_HEADER = '密钥头比本机已知的旧';

/** The back end's refusal of a service whose base address the build left empty. */
export const SERVICE_NOT_CONFIGURED = 'service address not configured';
export const SERVICE_NOT_CONFIGURED_TEXT =
  '此版本未配置 Tessaryn 同步与密钥服务的地址（构建设置或环境变量 TESSARYN_SYNC_URL、TESSARYN_KEY_SERVICE_URL），无法连接远程服务。';

export function syncErrorMessage(error: unknown, operation: SyncOperation | string): string {
  const text = errorText(error);
  if (text.includes(OLDER_KEY_HEADER)) return text;
  const codeRefused = withTips('验证码没有通过。');
  const notFound = ['download', 'restore', 'list'].includes(operation)
    ? '没有找到可用的远程版本。请先保存一次远程版本，再刷新远程历史。'
    : '远程身份未找到。请确认打开的是原来的保险箱入口，或重新绑定高级安全模式。';
  const matched = firstMatch(text, [
    // A build without the service's address, before any rule that would blame the network.
    [[SERVICE_NOT_CONFIGURED, 'server_url_required'], SERVICE_NOT_CONFIGURED_TEXT],
    [['rate', 'too_many', '限流'], '远程服务暂时限制了请求频率。请等待几分钟后再试，避免连续重复提交验证码。'],
    [['sync_schema_read_only'], '云端保险箱已使用新同步协议；当前 Linux 版本为只读，请升级或等待放行。'],
    [['sync_schema_rekey_rollout_waiting'], '主密码修改需等待该保险箱放行新协议；放行后将自动继续完成主密码修改。'],
    [['sync_schema_v1_rollout_not_enabled'], '新同步协议等待放行；当前版本会继续使用兼容同步。'],
    [['quota', 'size', 'too_large', '配额'], '远程空间或单个文件大小超过限制。请减少保留版本数量，稍后再创建备份。'],
    [['revoked', 'not_registered', 'device_authorization'], '本设备授权已失效，需要重新走两位数字授权后才能开启自动同步。'],
    [['remote_restore_auth_failed', 'unauthorized', '401', '403'], codeRefused],
    [['not_found', '404', '未找到'], notFound],
    [['conflict', '冲突'], '检测到本地和云端都发生过变化。请先创建本地备份，再明确选择覆盖云端或恢复到本地。'],
    [
      ['backup_credential_required', 'device_sync_credential_required'],
      '这台 Linux 设备尚未取得自动同步授权。请在“Google Authenticator 6 位验证码”输入框填写当前验证码，然后重新开启。',
    ],
    [['totp', '验证码', 'Verification'], codeRefused],
    [['fetch', 'network', 'timeout', '连接'], '连接远程服务失败。请检查网络、防火墙或稍后重试。'],
  ]);
  if (matched !== undefined) return matched;
  const fallback: Record<string, string> = {
    bind: '绑定失败。',
    backup: '远程版本创建失败。',
    list: '远程历史读取失败。',
    download: '远程版本下载或恢复失败。',
    force_download: '远程版本下载或恢复失败。',
    restore: '远程版本下载或恢复失败。',
  };
  return withTips(fallback[operation] ?? '远程保存失败。');
}

export function cloudRestoreErrorMessage(error: unknown, operation: 'lookup' | 'restore'): string {
  const rows: Array<[string, string]> = [
    ['remote_restore_network_unavailable', '无法连接云端恢复服务。请确认网络可用，稍后再试。'],
    ['remote_restore_rate_limited', '连续验证失败次数过多，云端恢复已临时限制。请等待一段时间后再试。'],
    ['remote_restore_target_exists', '恢复位置已经存在保险箱文件。请选择新的文件名或保存位置。'],
    ['remote_restore_master_password_invalid', '云端身份验证已通过，但主密码无法解开该保险箱。请确认使用的是创建时的主密码。'],
    ['remote_restore_device_not_authorized', '这台电脑尚未获得该保险箱的设备授权。请在一台已授权且已解锁的旧设备上确认两位数字。'],
    ['remote_restore_not_found', '已找到保险箱身份，但云端还没有可恢复的当前版本。请先从原设备保存一次远程版本。'],
    ['remote_restore_vault_invalid', '云端保险箱文件未通过格式或完整性检查，已拒绝写入本地。请改用历史版本或联系管理员。'],
    ['remote_restore_ciphertext_invalid', '云端保险箱密文的编码、大小或哈希校验失败，已拒绝写入本地。'],
    ['remote_restore_response_invalid', '云端下载响应格式异常，本地保险箱未被修改。请稍后重试。'],
    ['remote_restore_credential_store_failed', '设备已授权，但 Linux 无法安全保存受限同步凭据。请检查当前用户的数据目录权限后重试。'],
    ['remote_restore_storage_failed', '云端验证已通过，但无法写入所选本地位置。请检查目录权限或更换保存位置。'],
    ['remote_restore_auth_failed', 'Google Authenticator 验证码错误、已过期或已被使用。请等待下一组验证码后重试。'],
  ];
  // A lookup whose name the service does not know is not a wrong code.
  if (operation === 'lookup' && errorText(error).includes('remote_restore_not_found'))
    return '云端没有以这个名字同步的保险箱。请核对保险箱名字：它是原电脑“Tessaryn 云端跨平台同步”中显示的同步账号。';
  if (errorText(error).includes(OLDER_KEY_HEADER)) return errorText(error);
  const matched = firstMatch(errorText(error), rows.map(([part, message]) => [[part], message] as const));
  if (matched !== undefined) return matched;
  return operation === 'lookup'
    ? '无法查找云端保险箱。请检查保险箱名字、Google 验证码和网络。'
    : '云端恢复失败。请检查保险箱名字、主密码、Google 验证码和设备授权状态。';
}

export function windowsHelloAvailabilityText(code: string): string {
  switch (code) {
    case 'available':
      return 'Windows Hello 已可用。';
    case 'checking':
      return '正在检查 Windows Hello...';
    case 'not_configured':
      return 'Windows Hello 尚未配置，请先在 Windows 登录选项中设置 PIN、指纹或人脸。';
    case 'disabled_by_policy':
      return 'Windows Hello 已被系统策略禁用。';
    case 'device_busy':
      return 'Windows Hello 设备正忙，请稍后重试。';
    default:
      return '此设备当前不支持 Windows Hello。';
  }
}

export function windowsHelloErrorMessage(error: unknown): string {
  return (
    firstMatch(errorText(error), [
      [['canceled'], '已取消 Windows Hello 确认，保险箱没有解锁'],
      [['not_configured'], 'Windows Hello 尚未配置，请先在 Windows 登录选项中完成设置'],
      [['disabled_by_policy'], 'Windows Hello 已被系统策略禁用'],
      [['device_busy'], 'Windows Hello 设备正忙，请稍后重试'],
      [['retries_exhausted'], 'Windows Hello 尝试次数过多，请稍后重试'],
    ]) ?? 'Windows Hello 验证失败，保险箱没有解锁'
  );
}

export function deviceRevocationErrorMessage(error: unknown): string {
  return (
    firstMatch(errorText(error), [
      [['device_revocation_auth_failed'], '撤销失败：主密码或 Google 验证码未通过。'],
      [['windows_security_confirmation_canceled', 'windows_hello_canceled'], '已取消系统身份确认，设备未撤销。'],
      [['windows_security_confirmation_failed'], '撤销失败：Linux 账户凭据未通过，设备未撤销。'],
      [
        ['windows_security_confirmation_unavailable', 'windows_security_confirmation_unsupported'],
        '撤销失败：系统身份确认当前不可用，请检查系统登录设置后重试。',
      ],
      [
        ['device_authorization_device_not_registered', 'device_authorization_verification_failed'],
        '撤销失败：本机设备授权已失效，请重新完成新设备授权后再试。',
      ],
      [['device_authorization_unavailable'], '撤销失败：暂时无法连接设备授权服务，请检查网络后重试。'],
    ]) ?? '撤销失败：设备安全验证未完成，请稍后重试。'
  );
}

export function totpBindingErrorMessage(error: unknown): string {
  return (
    firstMatch(errorText(error), [
      [['master_password_weak'], '主密码强度不够：请至少使用 12 位，避免 123456、password、admin 等常见弱密码片段。'],
      [
        ['remote_totp_invalid'],
        'Google 验证码未通过：请确认扫的是当前弹窗二维码，输入最新 6 位验证码，并检查手机时间自动同步。',
      ],
      [['remote_vault_name_occupied'], '该保险箱名字已被占用，请更换保险箱名字后再创建或升级。'],
      [['remote_service_unavailable'], '远程服务暂时连接失败，请检查网络后重试。'],
    ]) ?? '绑定失败：请检查主密码、Google 验证码、保险箱名字和网络。'
  );
}

export function telegramTestErrorMessage(error: unknown): string {
  return (
    firstMatch(errorText(error), [
      [['敏感字段'], 'Telegram 测试未发送：测试消息不符合安全模式要求'],
      [['Bot Token', 'Chat ID'], 'Telegram 测试失败：请检查 Bot Token 和 Chat ID 是否正确'],
    ]) ?? 'Telegram 测试失败：请检查网络、Bot Token、Chat ID 和 Bot 会话权限'
  );
}

export function templateSaveErrorMessage(error: unknown): string {
  return (
    firstMatch(errorText(error), [
      [['已有记录使用该模板'], '已有记录使用该模板，不能修改字段或删除；你仍可以修改模板名称。'],
      [['系统模板'], '系统模板类型不能修改；字段改乱后可以点恢复默认。'],
      [['至少需要一个字段'], '模板至少需要保留一个字段。'],
    ]) ?? '模板保存失败'
  );
}

const IMPORT_ERROR_CODES: Record<string, string> = {
  import_empty_file: '文件为空，无法导入。',
  import_file_too_large: '文件超过 64 MB 安全上限。',
  import_encoding_unsupported: '文件编码无法安全识别，请导出为 UTF-8、UTF-8 BOM 或 UTF-16。',
  import_csv_missing_header: 'CSV 缺少标题行。',
  import_csv_column_limit: 'CSV 列数超过安全上限。',
  import_xml_dtd_forbidden: 'XML 包含被禁止的 DTD 或外部实体。',
  import_xml_limit: 'XML 结构超过安全上限。',
  import_xml_invalid: 'XML 文件损坏或格式不正确。',
  import_session_expired: '导入预览已过期，请重新选择文件。',
  import_sensitive_conflict_requires_explicit_action: '存在敏感字段冲突，请明确选择跳过、覆盖或保留两份。',
  import_rollback_failed: '导入失败且自动回滚未完成。请不要继续操作，使用导入前加密恢复点恢复。',
  plaintext_export_target_exists: '目标文件已经存在。为防止误覆盖，请选择新的文件名。',
  plaintext_export_confirmation_required: '请先确认明文导出风险。',
  plaintext_export_path_required: '请选择导出路径。',
};

/** The import and plaintext-export failures: known codes exactly, then a few families, else a safe fallback. */
export function importErrorMessage(error: unknown): string {
  const text = errorText(error);
  if (Object.hasOwn(IMPORT_ERROR_CODES, text)) return IMPORT_ERROR_CODES[text];
  if (text.startsWith('import_csv_duplicate_header')) return 'CSV 存在重复列名，请修正后重试。';
  // The back end's own sentences about the master password or the authenticator say it best.
  if (text.includes('主密码') || text.includes('Google')) return text;
  if (text.startsWith('plaintext_export')) return '明文导出失败，未留下不完整文件。';
  return '无法安全解析该文件，请确认来源和格式。';
}

export function verificationMethodLabel(code: string): string {
  const labels: Record<string, string> = {
    master_remote_totp: '主密码 + 远程授权',
    app_lock: '应用锁二级密码',
    master: '主密码',
  };
  if (Object.hasOwn(labels, code)) return labels[code];
  return code === '' ? '保险箱验证' : code;
}

export interface SyncVersionDescription {
  remote_updated_at?: string | null;
  remote_version?: string | number | null;
  remote_hash?: string | null;
}

export function describeSyncVersion(version: SyncVersionDescription): string {
  const time = version.remote_updated_at ? formatDateTime(version.remote_updated_at) : '未知时间';
  const number = version.remote_version || '-';
  const hash = version.remote_hash ? version.remote_hash.slice(0, 12) : '-';
  return `current.enc，云端时间 ${time}，版本 ${number}，hash ${hash}`;
}

export function syncResultMessage(version: SyncVersionDescription, text: string): string {
  return `${text}。${describeSyncVersion(version)}`;
}
