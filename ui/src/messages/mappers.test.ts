import { describe, expect, it } from 'vitest';
import {
  SYNC_TIPS,
  cloudRestoreErrorMessage,
  describeSyncVersion,
  deviceRevocationErrorMessage,
  syncErrorMessage,
  syncResultMessage,
  telegramTestErrorMessage,
  templateSaveErrorMessage,
  totpBindingErrorMessage,
  verificationMethodLabel,
  windowsHelloAvailabilityText,
  windowsHelloErrorMessage,
} from './mappers';

const tipped = (message: string) => `${message} ${SYNC_TIPS}`;

describe('syncErrorMessage', () => {
  it.each([
    ['rate_limited', 'upload', '远程服务暂时限制了请求频率。请等待几分钟后再试，避免连续重复提交验证码。'],
    ['too_many_requests', 'upload', '远程服务暂时限制了请求频率。请等待几分钟后再试，避免连续重复提交验证码。'],
    ['sync_schema_read_only', 'upload', '云端保险箱已使用新同步协议；当前 Linux 版本为只读，请升级或等待放行。'],
    ['sync_schema_rekey_rollout_waiting', 'upload', '主密码修改需等待该保险箱放行新协议；放行后将自动继续完成主密码修改。'],
    ['sync_schema_v1_rollout_not_enabled', 'upload', '新同步协议等待放行；当前版本会继续使用兼容同步。'],
    ['quota_exceeded', 'backup', '远程空间或单个文件大小超过限制。请减少保留版本数量，稍后再创建备份。'],
    ['body size limit', 'backup', '远程空间或单个文件大小超过限制。请减少保留版本数量，稍后再创建备份。'],
    ['device_authorization_revoked', 'upload', '本设备授权已失效，需要重新走两位数字授权后才能开启自动同步。'],
    ['HTTP 401', 'upload', tipped('验证码没有通过。')],
    ['remote_restore_auth_failed', 'list', tipped('验证码没有通过。')],
    ['HTTP 404', 'list', '没有找到可用的远程版本。请先保存一次远程版本，再刷新远程历史。'],
    ['not_found', 'download', '没有找到可用的远程版本。请先保存一次远程版本，再刷新远程历史。'],
    ['HTTP 404', 'upload', '远程身份未找到。请确认打开的是原来的保险箱入口，或重新绑定高级安全模式。'],
    ['未找到', 'force_download', '远程身份未找到。请确认打开的是原来的保险箱入口，或重新绑定高级安全模式。'],
    ['sync_conflict', 'upload', '检测到本地和云端都发生过变化。请先创建本地备份，再明确选择覆盖云端或恢复到本地。'],
    [
      'backup_credential_required',
      'upload',
      '这台 Linux 设备尚未取得自动同步授权。请在“Google Authenticator 6 位验证码”输入框填写当前验证码，然后重新开启。',
    ],
    ['totp_invalid', 'bind', tipped('验证码没有通过。')],
    ['Verification failed', 'bind', tipped('验证码没有通过。')],
    ['Failed to fetch', 'upload', '连接远程服务失败。请检查网络、防火墙或稍后重试。'],
    // A build without the service's address: said plainly, not blamed on the network.
    ['network: service address not configured', 'upload', '此版本未配置 Tessaryn 同步与密钥服务的地址（构建设置或环境变量 TESSARYN_SYNC_URL、TESSARYN_KEY_SERVICE_URL），无法连接远程服务。'],
    ['remote_unlock_server_url_required', 'bind', '此版本未配置 Tessaryn 同步与密钥服务的地址（构建设置或环境变量 TESSARYN_SYNC_URL、TESSARYN_KEY_SERVICE_URL），无法连接远程服务。'],
    ['request timeout', 'upload', '连接远程服务失败。请检查网络、防火墙或稍后重试。'],
    ['boom', 'bind', tipped('绑定失败。')],
    ['boom', 'backup', tipped('远程版本创建失败。')],
    ['boom', 'list', tipped('远程历史读取失败。')],
    ['boom', 'download', tipped('远程版本下载或恢复失败。')],
    ['boom', 'force_download', tipped('远程版本下载或恢复失败。')],
    ['boom', 'restore', tipped('远程版本下载或恢复失败。')],
    ['boom', 'upload', tipped('远程保存失败。')],
    ['boom', 'force_upload', tipped('远程保存失败。')],
    // An older key header: the back end's text says what was found and what to do, whatever the operation.
    ['云端副本的密钥头比本机已知的旧（来自主密码更改之前），已拒绝下载和合并，本机保险库未改动。请在使用新主密码的设备上重新上传当前版本后再同步。', 'download', '云端副本的密钥头比本机已知的旧（来自主密码更改之前），已拒绝下载和合并，本机保险库未改动。请在使用新主密码的设备上重新上传当前版本后再同步。'],
    ['云端副本的密钥头比本机已知的旧（来自主密码更改之前），已拒绝下载和合并，本机保险库未改动。请在使用新主密码的设备上重新上传当前版本后再同步。', 'upload', '云端副本的密钥头比本机已知的旧（来自主密码更改之前），已拒绝下载和合并，本机保险库未改动。请在使用新主密码的设备上重新上传当前版本后再同步。'],
  ])('%j while %s', (error, operation, message) => {
    expect(syncErrorMessage(error, operation)).toBe(message);
  });

  it('matches case-sensitively and takes the first row', () => {
    expect(syncErrorMessage('VERIFICATION', 'upload')).toBe(tipped('远程保存失败。'));
    // "rate" comes before "conflict".
    expect(syncErrorMessage('rate conflict', 'upload')).toContain('请求频率');
  });

  it.each([
    ['a page error', new Error('automatic_sync_state_not_confirmed conflict'), '检测到本地和云端'],
    ['no text at all', { message: 'conflict' }, '远程保存失败。'],
  ])('reads %s', (_name, error, part) => {
    expect(syncErrorMessage(error, 'upload')).toContain(part);
  });
});

describe('cloudRestoreErrorMessage', () => {
  it.each([
    ['remote_restore_network_unavailable', '无法连接云端恢复服务。请确认网络可用，稍后再试。'],
    ['x remote_restore_rate_limited', '连续验证失败次数过多，云端恢复已临时限制。请等待一段时间后再试。'],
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
  ])('%j', (error, message) => {
    expect(cloudRestoreErrorMessage(error, 'restore')).toBe(message);
  });

  it.each([
    ['lookup', '云端没有以这个名字同步的保险箱。请核对保险箱名字：它是原电脑“Tessaryn 云端跨平台同步”中显示的同步账号。'],
    ['restore', '已找到保险箱身份，但云端还没有可恢复的当前版本。请先从原设备保存一次远程版本。'],
  ] as const)('a name the server does not know while %s', (operation, message) => {
    expect(cloudRestoreErrorMessage('remote_restore_not_found', operation)).toBe(message);
  });

  it.each([
    ['lookup', '无法查找云端保险箱。请检查保险箱名字、Google 验证码和网络。'],
    ['restore', '云端恢复失败。请检查保险箱名字、主密码、Google 验证码和设备授权状态。'],
  ] as const)('anything else while %s', (operation, message) => {
    expect(cloudRestoreErrorMessage('remote_vault_list_unavailable', operation)).toBe(message);
  });
});

describe('Windows Hello texts', () => {
  it.each([
    ['available', 'Windows Hello 已可用。'],
    ['checking', '正在检查 Windows Hello...'],
    ['not_configured', 'Windows Hello 尚未配置，请先在 Windows 登录选项中设置 PIN、指纹或人脸。'],
    ['disabled_by_policy', 'Windows Hello 已被系统策略禁用。'],
    ['device_busy', 'Windows Hello 设备正忙，请稍后重试。'],
    ['unsupported', '此设备当前不支持 Windows Hello。'],
    ['device_not_present', '此设备当前不支持 Windows Hello。'],
  ])('availability %s', (code, text) => {
    expect(windowsHelloAvailabilityText(code)).toBe(text);
  });

  it.each([
    ['windows_hello_canceled', '已取消 Windows Hello 确认，保险箱没有解锁'],
    ['windows_hello_not_configured', 'Windows Hello 尚未配置，请先在 Windows 登录选项中完成设置'],
    ['windows_hello_disabled_by_policy', 'Windows Hello 已被系统策略禁用'],
    ['windows_hello_device_busy', 'Windows Hello 设备正忙，请稍后重试'],
    ['windows_hello_retries_exhausted', 'Windows Hello 尝试次数过多，请稍后重试'],
    ['windows_hello_unavailable', 'Windows Hello 验证失败，保险箱没有解锁'],
  ])('error %s', (error, text) => {
    expect(windowsHelloErrorMessage(error)).toBe(text);
  });
});

describe('deviceRevocationErrorMessage', () => {
  it.each([
    ['device_revocation_auth_failed', '撤销失败：主密码或 Google 验证码未通过。'],
    ['windows_security_confirmation_canceled', '已取消系统身份确认，设备未撤销。'],
    ['windows_hello_canceled', '已取消系统身份确认，设备未撤销。'],
    ['windows_security_confirmation_failed', '撤销失败：Linux 账户凭据未通过，设备未撤销。'],
    ['windows_security_confirmation_unavailable', '撤销失败：系统身份确认当前不可用，请检查系统登录设置后重试。'],
    ['windows_security_confirmation_unsupported', '撤销失败：系统身份确认当前不可用，请检查系统登录设置后重试。'],
    ['device_authorization_device_not_registered', '撤销失败：本机设备授权已失效，请重新完成新设备授权后再试。'],
    ['device_authorization_verification_failed', '撤销失败：本机设备授权已失效，请重新完成新设备授权后再试。'],
    ['device_authorization_unavailable', '撤销失败：暂时无法连接设备授权服务，请检查网络后重试。'],
    ['other', '撤销失败：设备安全验证未完成，请稍后重试。'],
  ])('%s', (error, text) => {
    expect(deviceRevocationErrorMessage(error)).toBe(text);
  });
});

describe('single-error mappers', () => {
  it.each([
    [totpBindingErrorMessage, 'master_password_weak', '主密码强度不够：请至少使用 12 位，避免 123456、password、admin 等常见弱密码片段。'],
    [
      totpBindingErrorMessage,
      'remote_totp_invalid',
      'Google 验证码未通过：请确认扫的是当前弹窗二维码，输入最新 6 位验证码，并检查手机时间自动同步。',
    ],
    [totpBindingErrorMessage, new Error('remote_vault_name_occupied'), '该保险箱名字已被占用，请更换保险箱名字后再创建或升级。'],
    [totpBindingErrorMessage, 'remote_service_unavailable', '远程服务暂时连接失败，请检查网络后重试。'],
    [totpBindingErrorMessage, 42, '绑定失败：请检查主密码、Google 验证码、保险箱名字和网络。'],
    [telegramTestErrorMessage, '消息包含敏感字段', 'Telegram 测试未发送：测试消息不符合安全模式要求'],
    [telegramTestErrorMessage, 'Bot Token 无效', 'Telegram 测试失败：请检查 Bot Token 和 Chat ID 是否正确'],
    [telegramTestErrorMessage, 'Chat ID 为空', 'Telegram 测试失败：请检查 Bot Token 和 Chat ID 是否正确'],
    [telegramTestErrorMessage, 'timeout', 'Telegram 测试失败：请检查网络、Bot Token、Chat ID 和 Bot 会话权限'],
    [templateSaveErrorMessage, '已有记录使用该模板，不能删除', '已有记录使用该模板，不能修改字段或删除；你仍可以修改模板名称。'],
    [templateSaveErrorMessage, '系统模板类型不能修改', '系统模板类型不能修改；字段改乱后可以点恢复默认。'],
    [templateSaveErrorMessage, '模板至少需要一个字段', '模板至少需要保留一个字段。'],
    [templateSaveErrorMessage, '', '模板保存失败'],
  ] as const)('%o of %j', (mapper, error, text) => {
    expect(mapper(error)).toBe(text);
  });
});

describe('verificationMethodLabel', () => {
  it.each([
    ['master_remote_totp', '主密码 + 远程授权'],
    ['app_lock', '应用锁二级密码'],
    ['master', '主密码'],
    ['windows_hello', 'windows_hello'],
    ['toString', 'toString'],
    ['', '保险箱验证'],
  ])('%j → %j', (code, label) => {
    expect(verificationMethodLabel(code)).toBe(label);
  });
});

describe('describeSyncVersion and syncResultMessage', () => {
  it.each([
    [
      { remote_updated_at: '2025-01-02T03:04:05Z', remote_version: 'v7', remote_hash: '0123456789abcdef' },
      'current.enc，云端时间 2025-01-02 11:04:05，版本 v7，hash 0123456789ab',
    ],
    [{}, 'current.enc，云端时间 未知时间，版本 -，hash -'],
    [{ remote_updated_at: '', remote_version: null, remote_hash: '' }, 'current.enc，云端时间 未知时间，版本 -，hash -'],
  ])('%j', (version, text) => {
    expect(describeSyncVersion(version)).toBe(text);
  });

  it('joins the text and the description', () => {
    expect(syncResultMessage({ remote_version: '3' }, '当前云端版本信息已读取')).toBe(
      '当前云端版本信息已读取。current.enc，云端时间 未知时间，版本 3，hash -',
    );
  });
});
