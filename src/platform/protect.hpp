#pragma once
// Per-user data protection, in place of DPAPI's current-user scope: only this account can open what it protected.
//
// A protected blob is "TSP1" || nonce (24 bytes) || XChaCha20-Poly1305 ciphertext with its 16-byte
// tag, under a 32-byte per-user key. The associated data is "TSP1" || the owner's uid as 4 bytes,
// big-endian, so a blob only opens for the user it was made for.
//
// Where the key lives. The desktop's Secret Service (platform/secret_service.hpp) when one answers:
// the login keyring is unlocked by the login as DPAPI's store is by the logon, so a copy of the
// home folder opens nothing. The key folder `{config root}/tessaryn/` then holds only
// `user.key.keyring`, the id of the keyring item. Where no Secret Service answers (a bare window
// manager, a headless machine) the key is the file `{config root}/tessaryn/user.key` itself, and is
// only as safe as the home folder. A key file found while a Secret Service answers is moved into it
// (stored, read back, the id written, then the file removed), so nothing is lost.
//
// The key is made once, on the first protect, and never again. To tell a first use from a lost
// key, the key folder itself is the witness: it is prepared aside (a fresh temporary folder holding
// the new key file or the id of the new keyring item) and renamed into place without replacing
// anything, so `tessaryn/` never exists without its key unless the key was removed afterwards.
//  - no `tessaryn/` folder: first use; protect creates it with a new key, unprotect answers
//    kUserKeyMissing (nothing can have been protected yet);
//  - `tessaryn/` present with neither file, or with an id whose item the Secret Service does not
//    have: the key was lost; protect and unprotect both answer kUserKeyMissing, and nothing is
//    regenerated. Recovery is the user's explicit act of removing the folder, which gives up
//    everything protected under the old key.
//  - the folder, the key file or the id file not owned by the user, open to group or others, not
//    a regular file (folder) or of the wrong size: kUserKeyDamaged, for both operations.
//  - an id whose Secret Service does not answer (none running, a locked keyring nobody unlocks
//    within the wait): kUserKeyUnavailable.
//
// Bound blobs are "TSP2" || the bound key's id (8 bytes) || nonce || ciphertext, sealed under a
// key derived from the user key and a second key the caller holds (the device store passes one
// derived from an open vault's key), so they open only where both are at hand. The id (the start
// of an HMAC of the bound key, which tells nothing of it) lets a caller tell a blob of another
// bound key (its vault key was replaced) from a damaged one; the associated data covers the header,
// the uid and the caller's context.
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
inline constexpr std::string_view kBoundProtectMagic = "TSP2";
inline constexpr std::size_t kUserKeyBytes = 32;

// The key folder exists without its key file (lost), or unprotect ran before any key was made.
inline constexpr std::string_view kUserKeyMissing = "user_key_missing";
// The key file is there but unusable (wrong size, not a regular file, another owner, a mode that
// lets others read it or its folder).
inline constexpr std::string_view kUserKeyDamaged = "user_key_damaged";
// The key folder or file could not be created, opened or read (permissions, I/O).
inline constexpr std::string_view kUserKeyUnavailable = "user_key_unavailable";
// The blob is not ours: wrong magic, too short, or it does not authenticate (another user,
// another key, damaged data).
inline constexpr std::string_view kProtectedDataInvalid = "protected_data_invalid";
// A bound blob made with another bound key than the one given (nothing was decrypted).
inline constexpr std::string_view kProtectedDataOtherBoundKey = "protected_data_other_bound_key";

// Where the per-user key is kept, for the settings to tell the user.
enum class UserKeyStorage {
  secret_service,  // the desktop's keyring
  file,            // user.key in the config folder: only as safe as the home folder
};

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
  // The file naming the keyring item that holds the key, when the key lives there.
  const std::filesystem::path& keyring_id_path() const noexcept { return id_path_; }

  // Keeps the key in the file even where a Secret Service answers (tests of the file road).
  UserKeyStore& without_secret_service() noexcept {
    secret_service_ = false;
    return *this;
  }

  // Where the key is kept, or where a first use would keep it. A key file that can move into a
  // Secret Service that now answers is moved first.
  UserKeyStorage storage() const;

  // Encrypts under the user key, creating it on first use (see above).
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plaintext) const;
  // Opens a blob made by protect() for the same user and key.
  Result<SecretBytes> unprotect(std::span<const std::uint8_t> blob) const;

  // The same under a key derived from the user key and `bound_key` ("TSP2"), with `context`
  // (the caller's names for what the blob is) added to the associated data. One seal.
  Result<std::vector<std::uint8_t>> protect_bound(std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> bound_key,
                                                  std::string_view context) const;
  Result<SecretBytes> unprotect_bound(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> bound_key,
                                      std::string_view context) const;

 private:
  Result<SecretBytes> load_key(bool create_if_first_use) const;
  Result<SecretBytes> create_key() const;
  Result<SecretBytes> read_key_file(int fd) const;
  Result<SecretBytes> key_from_keyring(int id_fd) const;
  void move_file_key_to_keyring(const SecretBytes& key) const;
  bool secret_service_wanted() const;

  std::filesystem::path config_root_;
  std::filesystem::path key_dir_;
  std::filesystem::path key_path_;
  std::filesystem::path id_path_;
  std::uint32_t uid_;
  RandomSource* random_;
  bool secret_service_ = true;
};

// The same over the store of the process environment (UserKeyStore::from_environment()).
Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> plaintext);
Result<SecretBytes> unprotect_for_user(std::span<const std::uint8_t> blob);
UserKeyStorage user_key_storage();

}  // namespace tessaryn::platform
