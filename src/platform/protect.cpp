#include "platform/protect.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"

namespace tessaryn::platform {
namespace {

constexpr const char* kKeyFolderName = "tessaryn";
constexpr const char* kKeyFileName = "user.key";
constexpr std::size_t kHeaderBytes = kProtectMagic.size() + kXChaCha20Poly1305NonceBytes;

std::vector<std::uint8_t> associated_data(std::uint32_t uid) {
  std::vector<std::uint8_t> aad(kProtectMagic.begin(), kProtectMagic.end());
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(uid >> shift));
  return aad;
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

// Removes a staging folder and whatever key file was started in it.
void remove_staging(const std::filesystem::path& staging) {
  ::unlink((staging / kKeyFileName).c_str());
  ::rmdir(staging.c_str());
}

}  // namespace

UserKeyStore::UserKeyStore(std::filesystem::path config_root, RandomSource& random)
    : UserKeyStore(std::move(config_root), static_cast<std::uint32_t>(::getuid()), random) {}

UserKeyStore::UserKeyStore(std::filesystem::path config_root, std::uint32_t uid, RandomSource& random)
    : config_root_(std::move(config_root)),
      key_dir_(config_root_ / kKeyFolderName),
      key_path_(key_dir_ / kKeyFileName),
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

Result<SecretBytes> UserKeyStore::load_key(bool create_if_first_use) const {
  ClosingFd file{::open(key_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ELOOP) return fail(Error(kUserKeyDamaged));  // a link where the key should be
    if (errno != ENOENT) return fail(Error(kUserKeyUnavailable));
    struct stat folder {};
    if (::lstat(key_dir_.c_str(), &folder) != 0) {
      if (errno != ENOENT) return fail(Error(kUserKeyUnavailable));
      if (!create_if_first_use) return fail(Error(kUserKeyMissing));
      return create_key();
    }
    // The folder is there: either the key is lost, or another first use renamed its complete
    // folder into place between our open and the lstat. One more look tells them apart.
    file.fd = ::open(key_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file.fd < 0) return fail(Error(errno == ELOOP ? kUserKeyDamaged : kUserKeyMissing));
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(Error(kUserKeyUnavailable));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_size != static_cast<off_t>(kUserKeyBytes)) {
    return fail(Error(kUserKeyDamaged));
  }
  SecretBytes key(kUserKeyBytes);
  std::size_t done = 0;
  while (done < key.size()) {
    ssize_t n = ::read(file.fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(kUserKeyUnavailable));
    if (n == 0) return fail(Error(kUserKeyDamaged));  // shrank under us
    done += static_cast<std::size_t>(n);
  }
  return key;
}

Result<SecretBytes> UserKeyStore::create_key() const {
  std::error_code ec;
  std::filesystem::create_directories(config_root_, ec);
  if (ec) return fail(Error(kUserKeyUnavailable));

  // The key is written into a private staging folder that is then renamed to `tessaryn`
  // without replacing anything, so the folder appears together with a complete key.
  std::string pattern = (config_root_ / ".tessaryn-key-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error(kUserKeyUnavailable));
  const std::filesystem::path staging(pattern);

  SecretBytes key(kUserKeyBytes);
  bool written = false;
  {
    ClosingFd file{::open((staging / kKeyFileName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    written = file.fd >= 0 && ::fchmod(file.fd, 0600) == 0 && random_->fill(key.span()).has_value() &&
              write_all(file.fd, key.span()) && ::fsync(file.fd) == 0;
  }
  if (!written || !fsync_path(staging)) {
    remove_staging(staging);
    return fail(Error(kUserKeyUnavailable));
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, key_dir_.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    remove_staging(staging);
    // Another process made the key first, or the folder appeared meanwhile: use what is there.
    if (error == EEXIST) return load_key(false);
    return fail(Error(kUserKeyUnavailable));
  }
  fsync_path(config_root_);  // best effort: the key itself is already durable
  return key;
}

Result<std::vector<std::uint8_t>> UserKeyStore::protect(std::span<const std::uint8_t> plaintext) const {
  auto key = load_key(true);
  if (!key) return fail(key.error());
  std::vector<std::uint8_t> blob(kProtectMagic.begin(), kProtectMagic.end());
  blob.resize(kHeaderBytes);
  std::span<std::uint8_t> nonce(blob.data() + kProtectMagic.size(), kXChaCha20Poly1305NonceBytes);
  if (!random_->fill(nonce)) return fail(Error(kUserKeyUnavailable));
  auto sealed = xchacha20poly1305_encrypt(key->span(), nonce, plaintext, associated_data(uid_));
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
                                          blob.subspan(kHeaderBytes), associated_data(uid_));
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

}  // namespace tessaryn::platform
