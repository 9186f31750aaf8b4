/*
 * Sets, checks and removes the second password, kept as an Argon2 string in the document, and
 * answers attempts to lift the interface lock with it. Setting it goes through the master password
 * check, the rules for the new password and hashing, and ends in a commit of the session. An
 * unlock attempt passes the throttle first, then the session state, then the hash, and a judged
 * password goes into both the login history and the throttle. Both commands work on the open
 * session's document, so neither succeeds while the vault is closed.
 */
#include "vault/store/app_lock.hpp"

#include <array>
#include <charconv>
#include <mutex>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "vault/model/document.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

namespace {

// Compared with the whole password after ASCII lowering, so entries must be lower case: "PASSWORD"
// is refused, "password1" is not.
constexpr std::array<std::string_view, 5> kSimpleAppLockPasswords = {"123456", "000000", "111111", "password",
                                                                      "admin123"};

// Empty parts are kept and there is at least one part: "$a$b" gives "", "a" and "b". The parts
// point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Needs the name and then digits up to the end: "t=2" gives 2, while "t=", "t=-2", "t=2x" and a
// number above 32 bits are refused.
bool parse_u32(std::string_view text, std::string_view name, std::uint32_t& out) {
  if (text.substr(0, name.size()) != name) return false;
  text.remove_prefix(name.size());
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The shape of the string and limits on what it may cost, before any hashing: the string comes
// from a document and must not be able to ask for unbounded memory or time.
bool phc_acceptable(std::string_view phc) {
  // The leading "$" makes the first part empty, so a string with a version field has six parts and
  // one without has five.
  std::vector<std::string_view> parts = split(phc, '$');
  if (parts.size() != 5 && parts.size() != 6) return false;
  if (!parts[0].empty()) return false;
  if (parts[1] != "argon2id" && parts[1] != "argon2i" && parts[1] != "argon2d") return false;
  std::size_t next = 2;
  if (parts.size() == 6) {
    if (parts[2] != "v=16" && parts[2] != "v=19") return false;
    next = 3;
  }
  const std::vector<std::string_view> costs = split(parts[next], ',');
  std::uint32_t m = 0, t = 0, p = 0;
  if (costs.size() != 3 || !parse_u32(costs[0], "m=", m) || !parse_u32(costs[1], "t=", t) ||
      !parse_u32(costs[2], "p=", p))
    return false;
  if (m > kMaxKdfMemoryKib || t == 0 || t > kMaxKdfTimeCost || p == 0 || p > kMaxKdfParallelism) return false;
  // Unpadded Base64 holds 3 bytes in 4 characters, rounded down: 43 characters make 32 bytes, 14
  // make 10, and 13 make 9, which is refused.
  const std::size_t hash_bytes = parts[next + 2].size() * 3 / 4;
  return hash_bytes >= 10 && hash_bytes <= 64;
}

}  // namespace

bool app_lock_configured(const AppLockSettings& app_lock) {
  return app_lock.enabled && !trim_white_space(app_lock.password_hash).empty();
}

bool verify_password_hash(std::string_view phc, std::string_view password) {
  if (!phc_acceptable(phc)) return false;
  // An Argon2 error and a mismatch both come out as false.
  auto verified = argon2_verify_encoded(phc, text_bytes(password));
  return verified && *verified;
}

Result<SecretString> hash_app_lock_password(std::string_view password, const StoreContext& ctx) {
  std::array<std::uint8_t, 16> salt{};
  // Stops here when no random bytes come, so no hash is made with the zeroed salt.
  if (auto st = ctx.env.random->fill(salt); !st) return fail(st.error());
  const KdfParams& k = ctx.app_lock_params;
  return argon2_hash_encoded(Argon2Type::id, Argon2Version::v19, text_bytes(password), salt, k.memory_cost_kib,
                             k.time_cost, k.parallelism, 32);
}

void clear_app_lock_if_same_as_master(VaultData& document, std::string_view master_password) {
  AppLockSettings& lock = document.app_lock;
  if (!app_lock_configured(lock) || !verify_password_hash(lock.password_hash, master_password)) return;
  // Wiped before clear(), which resets the length and can leave the old characters in the buffer.
  wipe_string(lock.password_hash);
  lock.password_hash.clear();
  lock.enabled = false;
}

Result<WipedString> configure_app_lock(VaultState& state, bool enabled, const SecretString& current_password,
                                       const SecretString& new_app_password, std::string_view remote_totp_code,
                                       const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& session) -> Result<WipedString> {
    // Comes before both branches, so switching the lock off needs the master password as well.
    if (auto st = verify_current_master_password(session, current_password.view(), remote_totp_code, ctx); !st)
      return fail(st.error());
    AppLockSettings& lock = session.data.app_lock;
    if (!enabled) {
      wipe_string(lock.password_hash);
      lock.password_hash.clear();
      lock.enabled = false;
    } else {
      const std::string_view candidate = new_app_password.view();
      if (trim_white_space(candidate) != candidate) return fail("应用锁密码开头和结尾不能使用空格");
      // Counted in code points: six characters of three bytes each count as 6, not 18.
      const std::size_t length = utf8_code_point_count(candidate);
      if (length < 6 || length > 64) return fail("应用锁密码需要 6 至 64 位");
      std::string lowered = ascii_lower(candidate);
      const bool simple = std::find(kSimpleAppLockPasswords.begin(), kSimpleAppLockPasswords.end(), lowered) !=
                          kSimpleAppLockPasswords.end();
      // The lowered copy is still the password, so it is wiped before either way out.
      wipe_string(lowered);
      if (simple) return fail("应用锁密码过于简单，请换一个不容易猜到的密码");
      // current_password has passed the master check above, so this compares with the real master
      // password.
      if (candidate == current_password.view()) return fail("应用锁密码不能与主密码相同");
      auto hash = hash_app_lock_password(candidate, ctx);
      if (!hash) return fail("无法保存应用锁密码");
      // The old hash goes only once the new one exists; a refusal above leaves the previous lock
      // in force.
      wipe_string(lock.password_hash);
      lock.password_hash = std::string(hash->view());
      lock.enabled = true;
    }
    if (auto st = commit_vault_change(session, ctx); !st) return fail(st.error());
    return write_app_lock_json(AppLockSettings{session.data.app_lock.enabled, {}});
  });
}

Result<WipedString> unlock_app_lock(VaultState& state, const SecretString& app_password, const StoreContext& ctx) {
  // Attempts one after another, so a burst of guesses cannot all pass the wait check together.
  std::lock_guard<std::mutex> attempt(state.app_lock_attempts);
  // A refusal for waiting returns before the password is looked at, so it neither counts as a
  // failure nor enters the history.
  auto wait = throttle_wait(state.app_lock_throttle, *ctx.env.clock, kAppLockStateUnavailable);
  if (!wait) return fail(wait.error());
  if (*wait != 0) return fail(std::string(kAppLockWaitPrefix) + std::to_string(*wait));

  auto guard = state.session.lock();
  if (!guard || !**guard) return fail(vault_not_unlocked_error());
  VaultSession& session = ***guard;
  // Also refused without counting: there is nothing to unlock here.
  if (!session.interface_locked || !app_lock_configured(session.data.app_lock))
    return fail(Error(kAppLockSessionUnavailable));
  if (verify_password_hash(session.data.app_lock.password_hash, app_password.view())) {
    session.interface_locked = false;
    new_login_history_entry(session.data, "app_lock", true, "", ctx.model);
    if (auto st = reset_throttle(state.app_lock_throttle, kAppLockStateUnavailable); !st) return fail(st.error());
    return vault_view(ctx, session.data);
  }
  new_login_history_entry(session.data, "app_lock", false, "invalid_secondary_password", ctx.model);
  if (auto st = count_failure(state.app_lock_throttle, *ctx.env.clock, kAppLockStateUnavailable); !st)
    return fail(st.error());
  return fail(Error(kAppLockInvalid));
}

}  // namespace tessaryn::vault
