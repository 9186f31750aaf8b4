#pragma once
// The server's data folder and the secrets kept in it beside the database: the deployment's sync
// token ({data}/sync-token) and the server key ({data}/server.key) the services seal secrets at
// rest under. Both are files of the server's own user, 0600, never readable by anyone else: a
// key file another user could read or write is refused, not repaired. The lock file
// ({data}/server.lock) is held with flock by a running server, so a restore cannot replace the
// database under it.
#include <string>
#include <string_view>

#include "common/random.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace tessaryn::server::admin {

inline constexpr std::string_view kSyncTokenFile = "sync-token";
inline constexpr std::string_view kServerKeyFile = "server.key";
inline constexpr std::string_view kLockFile = "server.lock";
inline constexpr std::size_t kServerKeySize = 32;

// Creates the folder (and its parents) 0700 where missing; refuses a path that is not a folder.
Status prepare_data_folder(const std::string& path);

// The lock a running server holds on its data folder for as long as it runs.
class DataFolderLock {
 public:
  // Fails at once, saying so, when another process holds it.
  static Result<DataFolderLock> acquire(const std::string& data_folder);
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  DataFolderLock(const DataFolderLock&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A secret file's bytes: refused unless it is a regular file (not a link) of this user with no
// group or other permission bits, at most `max_bytes` long.
Result<SecretBytes> read_secret_file(const std::string& path, std::size_t max_bytes);
// Writes the bytes to a new temporary file (0600) beside `path`, flushes it and renames it over
// `path` (with `replace`) or links it there only where nothing is yet; the folder is flushed.
Status write_secret_file(const std::string& path, SecretSpan<const std::uint8_t> bytes, bool replace);

// A new sync token: 32 random bytes as 64 lower-case hex characters.
Result<SecretString> new_sync_token(RandomSource& random);
// Whether the text has the form every sync token has.
bool valid_sync_token(std::string_view token);

// The token in the file (its trailing newline dropped), refused unless it has the token's form.
Result<SecretString> read_sync_token_file(const std::string& path);
Status write_sync_token_file(const std::string& path, const SecretString& token, bool replace);

// The server key at `path`, made (32 random bytes, 0600) when nothing is there; `created` says
// which. Refused when the file has another size, another owner or group/other bits.
Result<SecretBytes> load_or_create_server_key(const std::string& path, RandomSource& random, bool* created = nullptr);

}  // namespace tessaryn::server::admin
