#pragma once
// Helpers for the tests of the session commands (store and app): a store context under a fresh
// temporary folder with cheap key derivation and a fixed clock, and readers of the vault file.
#include <memory>
#include <string>

#include "vault/model/read_instances.hpp"
#include "vault/codec/readers.hpp"
#include "vault/store/container.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/store_test_support.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::vault::testing {

inline constexpr std::string_view kStrongPassword = "Correct-Horse-Battery-9";
inline constexpr std::string_view kOtherStrongPassword = "Another-Strong-Phrase-42";
inline constexpr std::string_view kHostName = "test-host-7";  // what gethostname() answers

struct SessionWorld {
  TempDir dir;
  FixedClock clock{at_utc(2025, 1, 1, 9, 30, 0)};
  std::unique_ptr<StoreContext> ctx = StoreContext::for_root(dir.path());
  VaultState state;

  SessionWorld() {
    ctx->env.clock = &clock;
    ctx->env.new_kdf_params = kCheapKdf;
    ctx->model.clock = &clock;
    ctx->model.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    ctx->model.hostname = [] { return std::optional<std::string>(std::string(kHostName)); };
    ctx->app_lock_params = KdfParams{64, 1, 1};
  }

  // Where a bare vault name lands.
  std::string file(std::string_view name = "vault.enc") const { return dir.path() + "/data/vaults/" + std::string(name); }

  Status create(std::string_view password = kStrongPassword, std::string_view name = "vault.enc") {
    return create_vault(SecretString(password), name, *ctx);
  }
  Result<WipedString> unlock(std::string_view password = kStrongPassword, std::string_view name = "vault.enc") {
    return unlock_vault(state, SecretString(password), name, *ctx);
  }

  VaultFile envelope(std::string_view name = "vault.enc") const { return *load_vault_envelope(file(name), ctx->env); }

  // The document the file holds, opened with the password.
  VaultData stored(std::string_view password = kStrongPassword, std::string_view name = "vault.enc") const {
    auto opened = open_vault_with_password(envelope(name), bytes_of(password));
    return *read_vault_data_a(opened->document.view());
  }

  // Runs `f(VaultSession&)` on the session, whatever its flags.
  template <typename F>
  void with_session(F&& f) {
    auto guard = state.session.lock();
    f(***guard);
  }
  bool has_session() { return static_cast<bool>(**state.session.lock()); }
  // A copy of the open session's vault key (empty while locked), for what is sealed under it.
  SecretBytes vault_key() {
    auto guard = state.session.lock();
    return **guard ? (***guard).vault_key.bytes_copy() : SecretBytes();
  }
};

}  // namespace tessaryn::vault::testing

// The helpers by their short names in every test of the folder.
namespace tessaryn::vault {

using testing::kOtherStrongPassword;
using testing::kStrongPassword;

}  // namespace tessaryn::vault
