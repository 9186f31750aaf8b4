#pragma once
// Per-user data protection, in place of DPAPI's current-user scope: only this account can open what it protected.
//
// A protected blob is "TSP1" || nonce (24 bytes) || XChaCha20-Poly1305 ciphertext with its 16-byte
// tag, under a 32-byte key kept in `{config root}/tessaryn/user.key`. The associated data is
// "TSP1" || the owner's uid as 4 bytes, big-endian, so a blob only opens for the user it was made
// for, even if another account got hold of the key file.
//
// The key file is made once, on the first protect, and never again. To tell a first use from a
// lost key, the key folder itself is the witness: it is prepared aside (a fresh temporary folder
// holding the new key, created O_CREAT|O_EXCL, 0600) and renamed into place without replacing
// anything, so `tessaryn/` never exists without its key unless the key was removed afterwards.
//  - no `tessaryn/` folder: first use; protect creates it with a new key, unprotect answers
//    kUserKeyMissing (nothing can have been protected yet);
//  - `tessaryn/` present, `user.key` absent: the key was lost; protect and unprotect both answer
//    kUserKeyMissing, and nothing is regenerated. Recovery is the user's explicit act of
//    removing the folder, which gives up everything protected under the old key.
//  - `user.key` present but not a regular file of exactly 32 bytes owned by the user:
//    kUserKeyDamaged, for both operations.
// The error texts never carry key bytes or plaintext.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/device.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace tessaryn::platform {

inline constexpr std::string_view kProtectMagic = "TSP1";
inline constexpr std::size_t kUserKeyBytes = 32;

// The key folder exists without its key file (lost), or unprotect ran before any key was made.
inline constexpr std::string_view kUserKeyMissing = "user_key_missing";
// The key file is there but unusable (wrong size, not a regular file, another owner).
inline constexpr std::string_view kUserKeyDamaged = "user_key_damaged";
// The key folder or file could not be created, opened or read (permissions, I/O).
inline constexpr std::string_view kUserKeyUnavailable = "user_key_unavailable";
// The blob is not ours: wrong magic, too short, or it does not authenticate (another user,
// another key, damaged data).
inline constexpr std::string_view kProtectedDataInvalid = "protected_data_invalid";

class UserKeyStore {
 public:
  // `config_root` plays the part of $XDG_CONFIG_HOME; the key lives in config_root/tessaryn/user.key.
  // `uid` is the owner bound into every blob (the process's real uid by default).
  explicit UserKeyStore(std::filesystem::path config_root, RandomSource& random = system_random());
  UserKeyStore(std::filesystem::path config_root, std::uint32_t uid, RandomSource& random);

  // $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config. Fails with
  // kUserKeyUnavailable when neither gives an absolute path.
  static Result<UserKeyStore> from_environment(const EnvLookup& env = process_environment,
                                               RandomSource& random = system_random());

  const std::filesystem::path& key_path() const noexcept { return key_path_; }

  // Encrypts under the user key, creating it on first use (see above).
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plaintext) const;
  // Opens a blob made by protect() for the same user and key.
  Result<SecretBytes> unprotect(std::span<const std::uint8_t> blob) const;

 private:
  Result<SecretBytes> load_key(bool create_if_first_use) const;
  Result<SecretBytes> create_key() const;

  std::filesystem::path config_root_;
  std::filesystem::path key_dir_;
  std::filesystem::path key_path_;
  std::uint32_t uid_;
  RandomSource* random_;
};

// The same over the store of the process environment (UserKeyStore::from_environment()).
Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> plaintext);
Result<SecretBytes> unprotect_for_user(std::span<const std::uint8_t> blob);

}  // namespace tessaryn::platform
