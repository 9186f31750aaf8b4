/*
 * Prepares the data folder, guards it with a file lock, and reads and writes the secrets kept in
 * it. The token and key functions hold no file handling of their own beyond an existence check:
 * they go through read_secret_file, which checks type, owner, mode and size on the opened file,
 * and write_secret_file, which puts a finished file in place in one step. Failures come back as
 * error results with the system's reason where there is one.
 */
#include "server/admin/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace tessaryn::server::admin {
namespace {

std::string os_text(int code) { return std::strerror(code); }

// A bare name such as "server.key" has an empty parent, which becomes "." so that the temporary
// path and the folder flush still have a folder to work on.
std::string folder_of(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Makes a new or replaced directory entry survive a crash. It is best effort: the file is already
// in place by then, so a failure here is not reported.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status prepare_data_folder(const std::string& path) {
  if (path.empty()) return fail("数据文件夹未设置");
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path partial;
  // Builds the path up one part at a time: "/srv/data" tries "/", "/srv" and "/srv/data". Folders
  // already there answer EEXIST and keep their mode. A plain file answers the same, which is why
  // the stat below is needed.
  for (const auto& part : p) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("无法创建数据文件夹 {}：{}", partial.string(), os_text(errno)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(fmt::format("数据文件夹 {} 不是文件夹", path));
  return {};
}

Result<DataFolderLock> DataFolderLock::acquire(const std::string& data_folder) {
  const std::string path = data_folder + "/" + std::string(kLockFile);
  // The file stays behind after release, so its existence says nothing; only the flock counts.
  // O_CLOEXEC keeps a program started by the server from inheriting the descriptor and with it the
  // lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("无法打开锁文件 {}：{}", path, os_text(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return fail(fmt::format("数据文件夹 {} 正由另一个 tessaryn-server 使用", data_folder));
    return fail(fmt::format("无法锁定 {}：{}", path, os_text(code)));
  }
  return DataFolderLock(fd);
}

// The source gives up the descriptor. Otherwise its destructor would close it and drop the lock
// under the new holder.
DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

Result<SecretBytes> read_secret_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the file type check then refuses. The
  // checks use fstat on this descriptor, so they describe the very file that is read, even if the
  // path is swapped meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("无法打开 {}：{}", path, os_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fmt::format("无法读取 {}：{}", path, os_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} 不是普通文件", path));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("{} 属于另一个用户，拒绝使用", path));
  if (st.st_mode & 077)
    return fail(fmt::format("{} 的权限为 {:04o}，组或其他用户可以访问，拒绝使用（应为 0600）", path, st.st_mode & 07777));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(fmt::format("{} 过大", path));
  // The spare byte reveals a file that grew after fstat: with a limit of 32, reading 33 bytes
  // means too large, rather than a silently cut secret.
  SecretBytes bytes(max_bytes + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("无法读取 {}：{}", path, os_text(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return fail(fmt::format("{} 过大", path));
  bytes.resize(got);
  return bytes;
}

Status write_secret_file(const std::string& path, SecretSpan<const std::uint8_t> bytes, bool replace) {
  const std::string folder = folder_of(path);
  std::array<std::uint8_t, 8> tag{};
  if (auto filled = system_random().fill(tag); !filled) return fail(filled.error());
  // The temporary file sits in the target's own folder because rename and link work only within
  // one file system. The random tag and O_EXCL keep two writers from sharing a file.
  const std::string temp =
      fmt::format("{}/.{}.{}.tmp", folder, std::filesystem::path(path).filename().string(), hex_encode(tag));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("无法在 {} 中写入：{}", folder, os_text(errno)));
  // Until the temporary file has its final name, every failure removes it again.
  auto failed = [&](std::string text) {
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return failed(fmt::format("无法写入 {}：{}", path, os_text(code)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the name is, or a crash could leave the final name on an empty
  // or partial file.
  const bool flushed = ::fsync(fd) == 0;
  const int code = errno;
  ::close(fd);
  if (!flushed) return failed(fmt::format("无法写入 {}：{}", path, os_text(code)));
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(fmt::format("无法替换 {}：{}", path, os_text(errno)));
  } else {
    // A link fails where something is already there; the temporary name goes either way.
    if (::link(temp.c_str(), path.c_str()) != 0) return failed(fmt::format("无法创建 {}：{}", path, os_text(errno)));
    ::unlink(temp.c_str());
  }
  sync_folder(folder);
  return {};
}

bool valid_sync_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<SecretString> new_sync_token(RandomSource& random) {
  SecretBytes bytes(32);
  if (auto st = random.fill(bytes.span()); !st) return fail(st.error());
  std::string text = hex_encode(bytes.span());
  return SecretString::take(text);
}

Result<SecretString> read_sync_token_file(const std::string& path) {
  // The limit leaves 16 bytes beyond the 64 of a token for trailing line breaks.
  auto bytes = read_secret_file(path, 80);
  if (!bytes) return fail(bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!valid_sync_token(text)) return fail(fmt::format("{} 中不是有效的同步令牌（应为 64 个小写十六进制字符）", path));
  return SecretString(text);
}

Status write_sync_token_file(const std::string& path, const SecretString& token, bool replace) {
  SecretString line = token.clone();
  line.push_back('\n');
  return write_secret_file(path, line.bytes(), replace);
}

Result<SecretBytes> load_or_create_server_key(const std::string& path, RandomSource& random, bool* created) {
  if (created) *created = false;
  struct stat st {};
  // lstat sees a dangling link as something present, so it is refused by the reader instead of
  // being treated as a missing key. Errors other than ENOENT also stop here, so an unreadable path
  // never leads to a new key.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(fmt::format("无法读取服务器密钥 {}：{}", path, os_text(errno)));
    SecretBytes key(kServerKeySize);
    if (auto filled = random.fill(key.span()); !filled) return fail(filled.error());
    // With replace off, a key another process made since the lstat is kept and this call fails,
    // rather than overwriting a key that may already be in use.
    if (auto written = write_secret_file(path, key.span(), false); !written) return fail(written.error());
    if (created) *created = true;
    return key;
  }
  auto key = read_secret_file(path, kServerKeySize);
  if (!key) return fail(key.error());
  if (key->size() != kServerKeySize)
    return fail(fmt::format("服务器密钥 {} 的长度不是 {} 字节，拒绝使用", path, kServerKeySize));
  return key;
}

}  // namespace tessaryn::server::admin
