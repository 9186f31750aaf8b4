#include "platform/protect.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "platform/secret_service.hpp"

namespace tessaryn::platform {
namespace {

constexpr const char* kKeyFolderName = "tessaryn";
constexpr const char* kKeyFileName = "user.key";
constexpr const char* kKeyIdFileName = "user.key.keyring";
constexpr std::size_t kHeaderBytes = kProtectMagic.size() + kXChaCha20Poly1305NonceBytes;
// The id of a keyring item: 16 random bytes as lower-case hex.
constexpr std::size_t kKeyIdBytes = 16;
constexpr std::size_t kKeyIdTextBytes = 2 * kKeyIdBytes;
constexpr std::string_view kBoundKeyLabel = "tessaryn/v1/device-store-bound-key";

std::vector<std::uint8_t> associated_data(std::string_view magic, std::uint32_t uid, std::string_view context = {}) {
  std::vector<std::uint8_t> aad(magic.begin(), magic.end());
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(uid >> shift));
  aad.insert(aad.end(), context.begin(), context.end());
  return aad;
}

// Only the owner may reach the key: anything open to group or others is not taken.
bool private_to_owner(const struct stat& info) {
  return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Closes a descriptor on every way out.
struct ClosingFd {
  int fd = -1;
  ~ClosingFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool fsync_path(const std::filesystem::path& path) {
  ClosingFd dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return dir.fd >= 0 && ::fsync(dir.fd) == 0;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Removes a staging folder and whatever key or id file was started in it.
void remove_staging(const std::filesystem::path& staging) {
  ::unlink((staging / kKeyFileName).c_str());
  ::unlink((staging / kKeyIdFileName).c_str());
  ::rmdir(staging.c_str());
}

bool read_exactly(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A new file of `bytes`, 0600, flushed; false (and nothing left) on any failure.
bool write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  bool written = false;
  {
    ClosingFd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    written = file.fd >= 0 && ::fchmod(file.fd, 0600) == 0 && write_all(file.fd, bytes) && ::fsync(file.fd) == 0;
  }
  if (!written) ::unlink(path.c_str());
  return written;
}

Result<std::string> new_key_id(RandomSource& random) {
  std::vector<std::uint8_t> id(kKeyIdBytes);
  if (!random.fill(id)) return fail(Error(kUserKeyUnavailable));
  return hex_encode(id);
}

// Stores `key` under a new item and reads it back; the item's id, or none (nothing left behind).
std::optional<std::string> store_in_keyring(const SecretBytes& key, const std::filesystem::path& config_root,
                                            RandomSource& random) {
  auto id = new_key_id(random);
  if (!id) return std::nullopt;
  if (!secret_service_store(*id, config_root, key.span())) return std::nullopt;
  auto back = secret_service_lookup(*id);
  if (back.answer != SecretServiceAnswer::found || !back.secret.equals(key.span())) {
    secret_service_clear(*id);
    return std::nullopt;
  }
  return std::move(*id);
}

}  // namespace

UserKeyStore::UserKeyStore(std::filesystem::path config_root, RandomSource& random)
    : UserKeyStore(std::move(config_root), static_cast<std::uint32_t>(::getuid()), random) {}

UserKeyStore::UserKeyStore(std::filesystem::path config_root, std::uint32_t uid, RandomSource& random)
    : config_root_(std::move(config_root)),
      key_dir_(config_root_ / kKeyFolderName),
      key_path_(key_dir_ / kKeyFileName),
      id_path_(key_dir_ / kKeyIdFileName),
      uid_(uid),
      random_(&random) {}

Result<UserKeyStore> UserKeyStore::from_environment(const EnvLookup& env, RandomSource& random) {
  // XDG: a relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return UserKeyStore(std::filesystem::path(*xdg), random);
  }
  if (auto home = env("HOME"); home && !home->empty() && home->front() == '/') {
    return UserKeyStore(std::filesystem::path(*home) / ".config", random);
  }
  return fail(Error(kUserKeyUnavailable));
}

bool UserKeyStore::secret_service_wanted() const { return secret_service_ && session_bus_present(); }

Result<SecretBytes> UserKeyStore::read_key_file(int fd) const {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(Error(kUserKeyUnavailable));
  if (!S_ISREG(info.st_mode) || !private_to_owner(info) || info.st_size != static_cast<off_t>(kUserKeyBytes)) {
    return fail(Error(kUserKeyDamaged));
  }
  SecretBytes key(kUserKeyBytes);
  if (!read_exactly(fd, key.span())) return fail(Error(kUserKeyDamaged));  // shrank under us, or unreadable
  return key;
}

Result<SecretBytes> UserKeyStore::key_from_keyring(int id_fd) const {
  struct stat info {};
  if (::fstat(id_fd, &info) != 0) return fail(Error(kUserKeyUnavailable));
  if (!S_ISREG(info.st_mode) || !private_to_owner(info) || info.st_size != static_cast<off_t>(kKeyIdTextBytes)) {
    return fail(Error(kUserKeyDamaged));
  }
  std::string id(kKeyIdTextBytes, '\0');
  if (!read_exactly(id_fd, {reinterpret_cast<std::uint8_t*>(id.data()), id.size()})) return fail(Error(kUserKeyDamaged));
  if (!std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return fail(Error(kUserKeyDamaged));
  if (!secret_service_) return fail(Error(kUserKeyUnavailable));
  auto found = secret_service_lookup(id);
  switch (found.answer) {
    case SecretServiceAnswer::unavailable:
      return fail(Error(kUserKeyUnavailable));
    case SecretServiceAnswer::absent:
      return fail(Error(kUserKeyMissing));
    case SecretServiceAnswer::found:
      break;
  }
  if (found.secret.size() != kUserKeyBytes) return fail(Error(kUserKeyDamaged));
  // A move into the keyring stopped before the file went: the file goes once the item holds it.
  ClosingFd file{::open(key_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd >= 0) {
    auto old = read_key_file(file.fd);
    if (old && old->equals(found.secret.span()) && ::unlink(key_path_.c_str()) == 0) fsync_path(key_dir_);
  }
  return std::move(found.secret);
}

void UserKeyStore::move_file_key_to_keyring(const SecretBytes& key) const {
  auto id = store_in_keyring(key, config_root_, *random_);
  if (!id) return;  // the file stays the key's home; tried again next time
  // The id is written aside and linked into place without replacing anything: a second process
  // moving the same key at once keeps its own id only if it got there first.
  std::string pattern = (key_dir_ / ".user.key.keyring-XXXXXX").string();
  ClosingFd temp{::mkstemp(pattern.data())};
  const bool written = temp.fd >= 0 && ::fchmod(temp.fd, 0600) == 0 &&
                       write_all(temp.fd, {reinterpret_cast<const std::uint8_t*>(id->data()), id->size()}) &&
                       ::fsync(temp.fd) == 0;
  const bool linked = written && ::link(pattern.c_str(), id_path_.c_str()) == 0;
  if (temp.fd >= 0) ::unlink(pattern.c_str());
  if (!linked) {
    secret_service_clear(*id);
    return;
  }
  // The item holds the key and the folder names it: the plain copy goes.
  ::unlink(key_path_.c_str());
  fsync_path(key_dir_);
}

Result<SecretBytes> UserKeyStore::load_key(bool create_if_first_use) const {
  struct stat folder {};
  if (::lstat(key_dir_.c_str(), &folder) != 0) {
    if (errno != ENOENT) return fail(Error(kUserKeyUnavailable));
    if (!create_if_first_use) return fail(Error(kUserKeyMissing));
    return create_key();
  }
  if (!S_ISDIR(folder.st_mode) || !private_to_owner(folder)) return fail(Error(kUserKeyDamaged));
  // The keyring's id first: a key file beside it is only the rest of a move that stopped.
  for (int look = 0; look < 2; ++look) {
    ClosingFd id{::open(id_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (id.fd >= 0) {
      auto key = key_from_keyring(id.fd);
      if (key || key.error() != kUserKeyMissing) return key;
      // The item is gone; a key file still there (a move that stopped early) is the key.
      ClosingFd file{::open(key_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
      if (file.fd >= 0) return read_key_file(file.fd);
      return key;
    }
    if (errno == ELOOP) return fail(Error(kUserKeyDamaged));  // a link where the id should be
    if (errno != ENOENT) return fail(Error(kUserKeyUnavailable));
    ClosingFd file{::open(key_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd >= 0) {
      auto key = read_key_file(file.fd);
      if (key && secret_service_wanted()) move_file_key_to_keyring(*key);
      return key;
    }
    if (errno == ELOOP) return fail(Error(kUserKeyDamaged));
    if (errno != ENOENT) return fail(Error(kUserKeyUnavailable));
    // Neither: the key is lost, or another process moved the key into the keyring between our
    // two opens (the id appears before the file goes). One more look tells them apart.
  }
  return fail(Error(kUserKeyMissing));
}

Result<SecretBytes> UserKeyStore::create_key() const {
  std::error_code ec;
  std::filesystem::create_directories(config_root_, ec);
  if (ec) return fail(Error(kUserKeyUnavailable));

  // The key (or the id of its keyring item) is written into a private staging folder that is then
  // renamed to `tessaryn` without replacing anything, so the folder appears together with a
  // complete key.
  std::string pattern = (config_root_ / ".tessaryn-key-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error(kUserKeyUnavailable));
  const std::filesystem::path staging(pattern);

  SecretBytes key(kUserKeyBytes);
  if (!random_->fill(key.span())) {
    remove_staging(staging);
    return fail(Error(kUserKeyUnavailable));
  }
  const std::optional<std::string> item =
      secret_service_wanted() ? store_in_keyring(key, config_root_, *random_) : std::nullopt;
  const bool written =
      item ? write_private_file(staging / kKeyIdFileName,
                                {reinterpret_cast<const std::uint8_t*>(item->data()), item->size()})
           : write_private_file(staging / kKeyFileName, key.span());
  if (!written || !fsync_path(staging)) {
    remove_staging(staging);
    if (item) secret_service_clear(*item);
    return fail(Error(kUserKeyUnavailable));
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, key_dir_.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    remove_staging(staging);
    if (item) secret_service_clear(*item);
    // Another process made the key first, or the folder appeared meanwhile: use what is there.
    if (error == EEXIST) return load_key(false);
    return fail(Error(kUserKeyUnavailable));
  }
  fsync_path(config_root_);  // best effort: the key itself is already durable
  return key;
}

UserKeyStorage UserKeyStore::storage() const {
  struct stat info {};
  if (::lstat(key_dir_.c_str(), &info) != 0)
    return secret_service_ && secret_service_answers() ? UserKeyStorage::secret_service : UserKeyStorage::file;
  if (::lstat(id_path_.c_str(), &info) == 0) return UserKeyStorage::secret_service;
  (void)load_key(false);  // moves a key file into a Secret Service that answers
  return ::lstat(id_path_.c_str(), &info) == 0 ? UserKeyStorage::secret_service : UserKeyStorage::file;
}

Result<std::vector<std::uint8_t>> UserKeyStore::protect(std::span<const std::uint8_t> plaintext) const {
  auto key = load_key(true);
  if (!key) return fail(key.error());
  std::vector<std::uint8_t> blob(kProtectMagic.begin(), kProtectMagic.end());
  blob.resize(kHeaderBytes);
  std::span<std::uint8_t> nonce(blob.data() + kProtectMagic.size(), kXChaCha20Poly1305NonceBytes);
  if (!random_->fill(nonce)) return fail(Error(kUserKeyUnavailable));
  auto sealed = xchacha20poly1305_encrypt(key->span(), nonce, plaintext, associated_data(kProtectMagic, uid_));
  if (!sealed) return fail(Error(kUserKeyUnavailable));
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

Result<SecretBytes> UserKeyStore::unprotect(std::span<const std::uint8_t> blob) const {
  // Foreign bytes are refused before the key is touched, so a caller can tell "not a blob"
  // without creating or needing a key.
  if (blob.size() < kHeaderBytes + kXChaCha20Poly1305TagBytes ||
      !std::equal(kProtectMagic.begin(), kProtectMagic.end(), blob.begin())) {
    return fail(Error(kProtectedDataInvalid));
  }
  auto key = load_key(false);
  if (!key) return fail(key.error());
  auto opened = xchacha20poly1305_decrypt(key->span(), blob.subspan(kProtectMagic.size(), kXChaCha20Poly1305NonceBytes),
                                          blob.subspan(kHeaderBytes), associated_data(kProtectMagic, uid_));
  if (!opened) return fail(Error(kProtectedDataInvalid));
  return std::move(*opened);
}

namespace {

constexpr std::size_t kBoundKeyIdBytes = 8;
constexpr std::size_t kBoundHeaderBytes = kBoundProtectMagic.size() + kBoundKeyIdBytes + kXChaCha20Poly1305NonceBytes;
constexpr std::string_view kBoundKeyIdLabel = "tessaryn/v1/device-store-bound-key-id";

std::array<std::uint8_t, kBoundKeyIdBytes> bound_key_id(std::span<const std::uint8_t> bound_key) {
  const auto mac = hmac_sha256(bound_key, {reinterpret_cast<const std::uint8_t*>(kBoundKeyIdLabel.data()),
                                           kBoundKeyIdLabel.size()});
  std::array<std::uint8_t, kBoundKeyIdBytes> id{};
  std::copy_n(mac.begin(), kBoundKeyIdBytes, id.begin());
  return id;
}

// The header (magic, id, nonce), the uid and the caller's context.
std::vector<std::uint8_t> bound_associated_data(std::span<const std::uint8_t> header, std::uint32_t uid,
                                                std::string_view context) {
  std::vector<std::uint8_t> aad(header.begin(), header.end());
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(uid >> shift));
  aad.insert(aad.end(), context.begin(), context.end());
  return aad;
}

Result<SecretBytes> bound_key_of(const SecretBytes& user_key, std::span<const std::uint8_t> bound_key) {
  SecretBytes ikm(user_key.span());
  ikm.append(bound_key);
  auto key = hkdf_sha256({}, ikm.span(),
                         {reinterpret_cast<const std::uint8_t*>(kBoundKeyLabel.data()), kBoundKeyLabel.size()},
                         kUserKeyBytes);
  if (!key) return fail(Error(kUserKeyUnavailable));
  return std::move(*key);
}

}  // namespace

Result<std::vector<std::uint8_t>> UserKeyStore::protect_bound(std::span<const std::uint8_t> plaintext,
                                                              std::span<const std::uint8_t> bound_key,
                                                              std::string_view context) const {
  auto user_key = load_key(true);
  if (!user_key) return fail(user_key.error());
  auto key = bound_key_of(*user_key, bound_key);
  if (!key) return fail(key.error());
  std::vector<std::uint8_t> blob(kBoundProtectMagic.begin(), kBoundProtectMagic.end());
  const auto id = bound_key_id(bound_key);
  blob.insert(blob.end(), id.begin(), id.end());
  blob.resize(kBoundHeaderBytes);
  std::span<std::uint8_t> nonce(blob.data() + kBoundProtectMagic.size() + kBoundKeyIdBytes, kXChaCha20Poly1305NonceBytes);
  if (!random_->fill(nonce)) return fail(Error(kUserKeyUnavailable));
  auto sealed = xchacha20poly1305_encrypt(key->span(), nonce, plaintext, bound_associated_data(blob, uid_, context));
  if (!sealed) return fail(Error(kUserKeyUnavailable));
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

Result<SecretBytes> UserKeyStore::unprotect_bound(std::span<const std::uint8_t> blob,
                                                  std::span<const std::uint8_t> bound_key,
                                                  std::string_view context) const {
  if (blob.size() < kBoundHeaderBytes + kXChaCha20Poly1305TagBytes ||
      !std::equal(kBoundProtectMagic.begin(), kBoundProtectMagic.end(), blob.begin())) {
    return fail(Error(kProtectedDataInvalid));
  }
  const auto id = bound_key_id(bound_key);
  if (!std::equal(id.begin(), id.end(), blob.begin() + kBoundProtectMagic.size()))
    return fail(Error(kProtectedDataOtherBoundKey));
  auto user_key = load_key(false);
  if (!user_key) return fail(user_key.error());
  auto key = bound_key_of(*user_key, bound_key);
  if (!key) return fail(key.error());
  const auto header = blob.first(kBoundHeaderBytes);
  auto opened = xchacha20poly1305_decrypt(key->span(), header.last(kXChaCha20Poly1305NonceBytes),
                                          blob.subspan(kBoundHeaderBytes), bound_associated_data(header, uid_, context));
  if (!opened) return fail(Error(kProtectedDataInvalid));
  return std::move(*opened);
}

Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> plaintext) {
  auto store = UserKeyStore::from_environment();
  if (!store) return fail(store.error());
  return store->protect(plaintext);
}

Result<SecretBytes> unprotect_for_user(std::span<const std::uint8_t> blob) {
  auto store = UserKeyStore::from_environment();
  if (!store) return fail(store.error());
  return store->unprotect(blob);
}

UserKeyStorage user_key_storage() {
  auto store = UserKeyStore::from_environment();
  if (!store) return UserKeyStorage::file;
  return store->storage();
}

}  // namespace tessaryn::platform
