/*
 * Rates new master passwords, verifies the current one and changes it. A change first refuses
 * read-only sessions and unfit new passwords, then re-wraps the file; a file that is not yet v2
 * goes through change_v1, which upgrades it before that. With remote unlock on, a code is
 * exchanged for a key share that is needed along with the password. The session's file and vault
 * key belong together, so install replaces both at once, and install_and_persist puts both back if
 * the change fails before the file is replaced.
 */
#include "vault/store/master_password.hpp"

#include <array>
#include <limits>
#include <algorithm>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "vault/model/document.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/app_lock.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/rekey.hpp"
#include "vault/store/replica_id.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

namespace {

// The product's two names are among them: "corvelune" and "tessaryn".
constexpr std::array<std::string_view, 13> kWeakFragments = {
    "password", "123456", "12345678", "qwerty", "admin",     "letmein", "welcome",
    "iloveyou", "abc123", "111111",   "000000", "corvelune", "tessaryn"};

// The five answers of check_master_password_strength, in the order of its tests: length, outer
// white space, weak fragment, repetition, overall strength.
constexpr std::string_view kTooShort = "主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。";
constexpr std::string_view kEdgeSpace = "主密码首尾不能包含空格。";
constexpr std::string_view kWeakFragment = "主密码包含常见弱密码片段，请换成更随机的长口令。";
constexpr std::string_view kRepetitive = "主密码重复字符太多，请使用更随机的内容。";
constexpr std::string_view kTooWeak =
    "主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。";

constexpr std::string_view kCurrentPasswordWrong = "当前主密码不正确";
constexpr std::string_view kChangeFailed = "修改主密码失败";
constexpr std::string_view kServiceFailed = "Google 验证失败或远程授权服务不可用";
constexpr std::string_view kCannotVerify = "无法验证当前保险箱";

// ASCII punctuation plus common white space; the gaps between the ranges are the digits and
// letters. A space counts as a symbol, so a lower-case phrase with spaces already has two classes.
// Characters outside ASCII belong to no class.
bool is_symbol(char32_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || (c >= 33 && c <= 47) ||
         (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// The fragments are ASCII, so lowering the password's ASCII reach finds them as the full
// lower-case mapping would.
bool contains_weak_fragment(std::string_view password) {
  // Sized for the whole password up front, so the lowered text is written into one buffer and then
  // cut to the length written. A string that grew could leave parts of the password in freed
  // memory.
  std::string lowered(password.size(), '\0');
  lowered.resize(lower_for_ascii_fragments(password, lowered.data()));
  bool found = false;
  // There is no early return, so the wipe below is reached whether or not a fragment matches.
  for (std::string_view f : kWeakFragments) found = found || lowered.find(f) != std::string::npos;
  wipe_string(lowered);
  return found;
}

std::string_view trimmed(std::string_view text) { return trim_white_space(text); }

// Used when no hook supplies a rule. The three settings must be non-blank and the trimmed code
// exactly six ASCII digits: " 012345 " passes, while "12345" and "12345a" do not.
Status default_release_input_rule(const RemoteUnlockSettings& settings, std::string_view code) {
  code = trimmed(code);
  bool six_digits = code.size() == 6;
  for (const char c : code) six_digits = six_digits && c >= '0' && c <= '9';
  if (trimmed(settings.server_url).empty() || trimmed(settings.account_id).empty() ||
      trimmed(settings.vault_id).empty() || !six_digits)
    return fail("remote_unlock_release_input_invalid");
  return ok();
}

// A hook replaces the default rule entirely. Its error text is dropped here, because each caller
// answers with a message of its own.
bool release_input_ok(const VaultData& doc, std::string_view code, const StoreContext& ctx) {
  const auto& validate = ctx.hooks.remote_unlock.validate_release_input;
  return static_cast<bool>(validate ? validate(doc.remote_unlock, code)
                                    : default_release_input_rule(doc.remote_unlock, code));
}

// This device's credential and the key service's share; a refused release answers
// kServiceFailed, a share that does not decode `share_invalid`.
Result<std::pair<SecretBytes, std::uint32_t>> fetch_share(const VaultData& doc, std::string_view code,
                                                          const StoreContext& ctx, std::string_view share_invalid) {
  const RemoteUnlockSettings& remote = doc.remote_unlock;
  // May be empty; it is handed to the hook as it is, and its absence does not stop the request
  // here.
  const std::optional<LocalDeviceCredential> credential =
      ctx.device_store(ctx.locations()).try_local_device_credential(trimmed(remote.vault_id));
  if (!ctx.hooks.remote_unlock.release_key_share) return fail(Error(kServiceFailed));
  auto released = ctx.hooks.remote_unlock.release_key_share(remote, trimmed(code), credential);
  if (!released) return fail(Error(kServiceFailed));
  auto share = decode_server_key_share(released->share_base64.view());
  if (!share) return fail(Error(share_invalid));
  // The version travels with the share because the upgrade of a first-generation file needs both.
  return std::pair{std::move(*share), released->server_share_version};
}

constexpr std::string_view kChangeNeedsCode = "修改高级安全保险箱主密码需要 Google Authenticator 6 位验证码";

// Either field being 2 is enough to take the v2 path.
bool is_v2(const VaultFile& file) { return file.version == 2 || file.format_version == 2; }

// What a failed change puts back.
struct Restore {
  VaultFile file;
  SecretBytes key;
  SyncMetadata sync_metadata;
  std::string status;
  bool remote_pending;
};

// Clears the old key before the new one moves in. Setting the key without its envelope would leave
// a session whose key does not belong to its file.
void install(VaultSession& session, NewEnvelope next) {
  session.vault_key.clear();
  session.vault_key = std::move(next.vault_key);
  session.file = std::move(next.envelope);
}

// Installs the re-wrapped envelope, then the sync bookkeeping of a re-key and the write. Until
// the file is replaced every failure restores the session as it was.
Status install_and_persist(VaultSession& session, NewEnvelope next, const StoreContext& ctx) {
  // Taken before install, which overwrites the file and the key. It covers each session field that
  // is changed before the write.
  Restore before{clone_vault_file(session.file), session.vault_key.bytes_copy(), session.data.sync_metadata,
                 session.data.server_sync.status, session.data.backup_settings.remote.pending};
  install(session, std::move(next));
  // Lets restore tell whether the write got as far as moving the session to a newer envelope. With
  // 7 installed, a failure that still finds 7 puts everything back; one that finds 8 keeps the new
  // state and only passes the error on.
  const std::uint64_t installed_generation = session.file.generation;
  auto restore = [&](Error text) -> Status {
    if (session.file.generation == installed_generation) {
      session.vault_key.clear();
      session.vault_key = std::move(before.key);
      session.file = std::move(before.file);
      session.data.sync_metadata = std::move(before.sync_metadata);
      session.data.server_sync.status = std::move(before.status);
      session.data.backup_settings.remote.pending = before.remote_pending;
    }
    return fail(std::move(text));
  };

  auto replica = load_sync_replica_id(ctx, session.data.vault_id);
  if (!replica) return restore(replica.error());
  SyncMetadata& meta = session.data.sync_metadata;
  // An epoch of 0 counts as 1, so 0 and 1 both become 2, and 5 becomes 6. The largest value stays
  // where it is instead of wrapping round to 0.
  const std::uint64_t epoch = std::max<std::uint64_t>(meta.security_epoch, 1);
  meta.security_epoch = epoch == std::numeric_limits<std::uint64_t>::max() ? epoch : epoch + 1;
  // The new epoch goes into the operation id, so it has to be set before this call.
  meta.security_operation_id = rekey_operation_id(trimmed(session.data.server_sync.account_id),
                                                  session.data.vault_id, meta.security_epoch, *replica);
  session.data.server_sync.status = "rekey_pending";
  session.data.backup_settings.remote.pending = session.data.server_sync.automatic;
  if (auto st = persist_vault_now(session, ctx); !st) return restore(st.error());
  // The file now opens only with the new password: nothing is put back from here on.
  if (ctx.hooks.sync.store_device_state)
    if (auto st = ctx.hooks.sync.store_device_state(session.data); !st) return st;
  return ok();
}

// A first-generation session: upgrade the file under the current password, then re-wrap for the
// new one and write that. The session follows the file at each step.
Status change_v1(VaultSession& session, const SecretString& current, const SecretString& next,
                 std::string_view code, const StoreContext& ctx) {
  // Read once, so that the check, the upgrade and the re-wrap all take the same path.
  const bool remote = session.data.remote_unlock.enabled;
  std::optional<std::pair<SecretBytes, std::uint32_t>> share;
  if (remote) {
    if (!release_input_ok(session.data, code, ctx)) return fail(Error(kChangeNeedsCode));
    auto released = fetch_share(session.data, code, ctx, kChangeFailed);
    if (!released) return fail(released.error());
    share = std::move(*released);
    auto salt = decode_vault_salt(session.file.salt);
    if (!salt) return fail(Error(kChangeFailed));
    // The key depends on the password, the salt, the KDF settings, the share and the vault id. A
    // wrong password still yields a key, so only opening the file with it shows the mistake; a
    // failure to derive one is reported separately.
    auto key = derive_remote_final_key(current.bytes(), *salt, session.file.kdf_params, share->first.span(),
                                       trimmed(session.data.remote_unlock.vault_id));
    if (!key) return fail(Error(kChangeFailed));
    if (!open_vault_with_key(session.file, key->span())) return fail(Error(kCurrentPasswordWrong));
  } else if (!open_vault_with_password(session.file, current.bytes())) {
    return fail(Error(kCurrentPasswordWrong));
  }

  // The stamp must come before the text is made, or the upgraded file would hold the document
  // without it. The text comes from the session's data and not from the file on disk.
  stamp_vault_data(session.data, ctx.model);
  const WipedString text = storable_text(session.data);
  // A view into text, which therefore has to stay alive until the upgrade has returned.
  const std::string_view document(text.data(), text.size());
  auto upgraded = remote ? migrate_v1_remote_assisted_vault(session.path, session.file, document, current.bytes(),
                                                            share->first.span(),
                                                            trimmed(session.data.remote_unlock.vault_id),
                                                            share->second, ctx.env)
                         : migrate_v1_vault(session.path, session.file, document, current.bytes(), ctx.env);
  if (!upgraded) return fail(upgraded.error());
  // The anchor is recorded for the upgraded envelope before the session takes that envelope over.
  if (!write_rollback_anchor(session.path, upgraded->envelope, ctx.env)) return fail(Error(kChangeFailed));
  install(session, std::move(*upgraded));

  // Works on the envelope just installed, which still opens with the current password. The share
  // fetched above is used again, so the key service is asked only once per change.
  auto rewrapped = remote ? rewrap_remote_for_new_password(session.file, current.bytes(), next.bytes(),
                                                           share->first.span(), ctx.env)
                          : rewrap_for_new_password(session.file, current.bytes(), next.bytes(), ctx.env);
  if (!rewrapped) return fail(Error(kChangeFailed));
  // Held back until the write has succeeded. If the write fails, the session keeps the vault key
  // that came from the upgrade.
  SecretBytes key = std::move(rewrapped->vault_key);
  if (auto st = write_vault_to_disk(session, std::move(rewrapped->envelope), ctx); !st) return st;
  session.vault_key.clear();
  session.vault_key = std::move(key);
  // The drafts are sealed under the vault key, which the upgrade replaced (best effort: the change
  // is done, the drafts are still in the session and the next change of one stores them again).
  (void)ctx.device_store(ctx.locations()).save_local_drafts(session.data.vault_id, session.data.drafts,
                                                            session.vault_key.span());
  return ok();
}

}  // namespace

// The span points at a constant array, so it stays valid for the whole run of the program.
std::span<const std::string_view> weak_password_fragments() { return kWeakFragments; }

// The tests run in a fixed order and the first one that fails supplies the answer, so a password
// that is both short and weak is told only that it is short.
Status check_master_password_strength(std::string_view password) {
  if (password.size() < 12) return fail(Error(kTooShort));
  if (trimmed(password) != password) return fail(Error(kEdgeSpace));
  if (contains_weak_fragment(password)) return fail(Error(kWeakFragment));

  // Bytes that are not valid UTF-8 give no code points, so such a password has 0 distinct
  // characters and is refused as repetitive.
  std::u32string points = utf8_code_points(password).value_or(std::u32string());
  bool lower = false, upper = false, digit = false, symbol = false;
  // A word is a run of more than two bytes between white space. In "go to the old red barn" the
  // first two runs are too short, which leaves four words.
  std::size_t words = 0, word_bytes = 0;
  for (const char32_t c : points) {
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
    symbol = symbol || is_symbol(c);
    if (is_white_space(c)) {
      if (word_bytes > 2) ++words;
      word_bytes = 0;
    } else {
      word_bytes += utf8_length(c);
    }
  }
  // The last word has no white space after it, so the loop alone would miss it.
  if (word_bytes > 2) ++words;
  // Counted in the code points' own buffer, so no other copy of the password's characters is made.
  std::sort(points.begin(), points.end());
  // unique drops only neighbouring duplicates, which is why the sort comes first. "abababababab"
  // has 2 distinct characters and fails the minimum of 8.
  const auto distinct_count = static_cast<std::size_t>(std::unique(points.begin(), points.end()) - points.begin());
  // unique does not shorten the string, so its size still covers the leftover characters at the
  // end and the wipe reaches them as well.
  secure_wipe(points.data(), points.size() * sizeof(char32_t));
  if (distinct_count < 8) return fail(Error(kRepetitive));

  const int classes = int(lower) + int(upper) + int(digit) + int(symbol);
  // The length is in UTF-8 bytes. Sixteen bytes need three classes; from twenty on, two classes or
  // four words are enough. The word rule matters for scripts outside ASCII, whose letters add no
  // class.
  const std::size_t length = password.size();
  if ((length >= 20 && words >= 4) || (length >= 20 && classes >= 2) || (length >= 16 && classes >= 3))
    return ok();
  return fail(Error(kTooWeak));
}

// Proves the password by opening the file with it and throws the result away; the session is const
// and stays as it is.
Status verify_current_master_password(const VaultSession& session, std::string_view password,
                                      std::string_view remote_totp_code, const StoreContext& ctx) {
  if (password.empty()) return fail("请输入当前主密码");
  const VaultFile& file = session.file;
  if (!session.data.remote_unlock.enabled) {
    if (!open_vault_with_password(file, text_bytes(password))) return fail(Error(kCurrentPasswordWrong));
    return ok();
  }
  const RemoteUnlockSettings& remote = session.data.remote_unlock;
  if (!release_input_ok(session.data, remote_totp_code, ctx))
    return fail("高级安全保险箱需要 Google Authenticator 6 位验证码");
  // Decoded before the share is fetched, so a damaged salt ends the check without a call to the
  // key service.
  auto salt = decode_vault_salt(file.salt);
  if (!salt) return fail(Error(kCannotVerify));
  auto share = fetch_share(session.data, remote_totp_code, ctx, kCannotVerify);
  if (!share) return fail(share.error());
  // A v2 file is opened with the password and the share directly, while an older one first needs
  // the final key derived from them, as in change_v1.
  if (is_v2(file)) {
    if (!open_remote_assisted_vault(file, text_bytes(password), share->first.span()))
      return fail(Error(kCurrentPasswordWrong));
    return ok();
  }
  auto key = derive_remote_final_key(text_bytes(password), *salt, file.kdf_params, share->first.span(),
                                     trimmed(remote.vault_id));
  if (!key) return fail(Error(kCannotVerify));
  if (!open_vault_with_key(file, key->span())) return fail(Error(kCurrentPasswordWrong));
  return ok();
}

Status change_master_password_core(VaultSession& session, const SecretString& current_password,
                                   const SecretString& new_password, std::string_view remote_totp_code,
                                   const StoreContext& ctx) {
  if (session.remote_ephemeral) return fail("remote_ephemeral_read_only");
  // Runs before the current password or the remote code is used, so an unfit new password costs no
  // call to the key service.
  if (auto st = check_master_password_strength(new_password.view()); !st) return st;
  const AppLockSettings& lock = session.data.app_lock;
  // Only a hash of the app lock password is stored, so equality is tested by verifying the new
  // password against it.
  if (app_lock_configured(lock) && verify_password_hash(lock.password_hash, new_password.view()))
    return fail("新主密码不能与应用锁密码相同");
  if (!is_v2(session.file)) return change_v1(session, current_password, new_password, remote_totp_code, ctx);

  if (!session.data.remote_unlock.enabled) {
    auto rewrapped = rewrap_for_new_password(session.file, current_password.bytes(), new_password.bytes(), ctx.env);
    // The current password is not checked separately: re-wrapping needs it to open the envelope,
    // so a failure here is reported as a wrong password.
    if (!rewrapped) return fail(Error(kCurrentPasswordWrong));
    return install_and_persist(session, std::move(*rewrapped), ctx);
  }
  // The code's form is checked first, so a mistyped one is turned away without contacting the key
  // service.
  if (!release_input_ok(session.data, remote_totp_code, ctx)) return fail(Error(kChangeNeedsCode));
  auto share = fetch_share(session.data, remote_totp_code, ctx, kChangeFailed);
  if (!share) return fail(share.error());
  auto rewrapped = rewrap_remote_for_new_password(session.file, current_password.bytes(), new_password.bytes(),
                                                  share->first.span(), ctx.env);
  if (!rewrapped) return fail(Error(kCurrentPasswordWrong));
  return install_and_persist(session, std::move(*rewrapped), ctx);
}

Status change_master_password(VaultState& state, const SecretString& current_password,
                              const SecretString& new_password, std::optional<std::string> remote_totp_code,
                              const StoreContext& ctx) {
  // The code now exists twice, in the argument and in this string, and each is wiped: the argument
  // at once, the string after the change.
  std::string code = remote_totp_code.value_or(std::string());
  if (remote_totp_code) wipe_string(*remote_totp_code);
  // The result is held in a variable instead of being returned directly, so the code is wiped
  // after a failure as well as after a success.
  Status result = require_unlocked_vault(state, [&](VaultSession& session) {
    return change_master_password_core(session, current_password, new_password, code, ctx);
  });
  wipe_string(code);
  return result;
}

}  // namespace tessaryn::vault
