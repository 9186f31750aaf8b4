/*
 * Copies what older versions left behind into the data folder, step by step, and then makes the
 * standard folders. A step tells from the disk alone whether it has work: a source of the wrong
 * kind or a target already present counts as success, so migrate_legacy_data can run at each
 * start. kind_at classifies paths without following links. Single files go through
 * copy_file_via_temp or the store, while the web view tree gets a staging folder and one rename.
 */
#include "vault/store/legacy_migration.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "platform/atomic_file.hpp"
#include "platform/os_error.hpp"

namespace tessaryn::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxCredentialsFileBytes = 16u * 1024 * 1024;

enum class Kind { missing, folder, file, other };

// What is at the path itself (a link is `other`); `missing` also when it cannot be examined.
Kind kind_at(const fs::path& path) {
  struct stat info {};
  // A failing lstat leaves errno set, and copy_folder_tree builds its error text from it, so
  // nothing that may change errno belongs between the two.
  if (::lstat(path.c_str(), &info) != 0) return Kind::missing;
  if (S_ISDIR(info.st_mode)) return Kind::folder;
  if (S_ISREG(info.st_mode)) return Kind::file;
  return Kind::other;
}

Status make_folders(const fs::path& dir) { return platform::system_file_ops().make_folders(dir.string()); }

Status copy_file(const fs::path& source, const fs::path& target, bool replace) {
  auto copied = copy_file_via_temp(source, target, replace, false);
  if (!copied) return fail(copied.error());
  return ok();
}

// Serves both a folder that cannot be opened and a listing that breaks off part-way, for example
// "list /old: Permission denied (os error 13)".
Error listing_failure(const fs::path& dir, const std::error_code& ec) {
  return fmt::format("list {}: {} (os error {})", dir.string(), ec.message(), ec.value());
}

// Step 1: the whole tree goes into a temporary sibling first, so a target that exists is
// always a finished copy.
Status migrate_web_view_storage(const fs::path& source, const fs::path& target) {
  if (kind_at(source) != Kind::folder) return ok();
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) return ok();  // there in any form: already migrated
  if (auto made = make_folders(target.parent_path()); !made) return made;
  // A sibling lies in the same folder as the target, so the rename does not have to cross file
  // systems. The UUID keeps a leftover of an interrupted run from colliding with this one.
  const fs::path staging =
      target.parent_path() / ("." + target.filename().string() + ".txn-" + new_uuid_v4() + ".tmp");
  std::error_code ignored;
  if (auto copied = copy_folder_tree(source, staging); !copied) {
    fs::remove_all(staging, ignored);
    return copied;
  }
  // RENAME_NOREPLACE makes the existence check part of the rename, where a plain rename would
  // replace an empty folder. EEXIST means the target appeared after the lstat above, and that one
  // is kept.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved first because remove_all can change errno.
    const int error = errno;
    fs::remove_all(staging, ignored);
    if (error == EEXIST) return ok();
    return fail(fmt::format("rename {}: {}", target.string(), platform::os_error_text(error)));
  }
  platform::flush_file_at_path(target.parent_path().string());
  return ok();
}

// Step 3: the new file is always protected. A blob of this user is copied as it is; anything
// else is an older version's plain JSON and is protected on the way in.
Status migrate_device_credentials(const fs::path& source, const DeviceStore& store) {
  if (kind_at(source) != Kind::file) return ok();
  auto target = store.remote_unlock_devices_path();
  if (!target) return fail(target.error());
  struct stat info {};
  if (::lstat(target->c_str(), &info) == 0) return ok();
  auto read = platform::read_file_capped(source.string(), kMaxCredentialsFileBytes);
  if (!read) return fail(read.error());
  SecretBytes bytes(*read);
  secure_wipe(read->data(), read->size());
  // The trial opening only tells the two formats apart. Its plain text is dropped, and the blob is
  // copied from the source path.
  if (store.dpapi_unprotect(bytes.span())) {
    auto copied = copy_file_via_temp(source, *target, false, false);
    if (!copied) return fail(copied.error());
    return ok();
  }
  return store.write_device_secure_blob(*target, bytes.span());
}

}  // namespace

Status copy_folder_tree(const fs::path& source, const fs::path& target) {
  if (auto made = make_folders(target); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(listing_failure(source, ec));
  // When increment(ec) fails, the iterator becomes the end, so the loop stops as if the folder
  // were done. Only the check of ec after the loop keeps a partial tree from being renamed into
  // place as a finished one.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const fs::path to = target / entry.filename();
    switch (kind_at(entry)) {
      case Kind::folder:
        if (auto copied = copy_folder_tree(entry, to); !copied) return copied;
        break;
      case Kind::file:
        if (auto copied = copy_file(entry, to, true); !copied) return copied;
        break;
      case Kind::missing:
        return fail(fmt::format("stat {}: {}", entry.string(), platform::os_error_text(errno)));
      case Kind::other:
        break;  // a link or a special file
    }
  }
  if (ec) return fail(listing_failure(source, ec));
  return ok();
}

Status copy_legacy_vault_files(const fs::path& source, const fs::path& target) {
  if (kind_at(source) != Kind::folder) return ok();
  if (auto made = make_folders(target); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(listing_failure(source, ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (!has_enc_extension(entry.filename().native()) || kind_at(entry) != Kind::file) continue;
    const fs::path to = target / entry.filename();
    struct stat info {};
    // Decided name by name, so a run that stopped between a.enc and b.enc skips the first and
    // copies the second next time.
    if (::lstat(to.c_str(), &info) == 0) continue;  // a name that exists is left alone
    auto copied = copy_file_via_temp(entry, to, false, false);
    if (!copied) return fail(copied.error());
  }
  if (ec) return fail(listing_failure(source, ec));
  return ok();
}

Status migrate_legacy_data(const DataLocations& at, const DeviceStore& store) {
  const fs::path& data = at.data_dir;
  if (at.local_root) {
    const fs::path storage = fs::path("EBWebView") / "Default" / "Local Storage";
    if (auto st = migrate_web_view_storage(*at.local_root / "com.tessaryn.vault" / storage, data / "webview" / storage);
        !st) {
      return st;
    }
    if (auto st = copy_legacy_vault_files(*old_local_vaults_dir(at), legacy_local_vaults_dir(at)); !st) return st;
  }
  if (at.roaming_root) {
    if (auto st = migrate_device_credentials(*old_roaming_vaults_dir(at) / kRemoteUnlockDevicesFileName, store); !st) {
      return st;
    }
    if (auto st = copy_legacy_vault_files(*old_roaming_vaults_dir(at), legacy_roaming_vaults_dir(at)); !st) return st;
  }
  // The copies above may have made some of these already, which make_folders accepts. With both
  // roots unknown this loop is the only step that runs.
  for (const char* name : {"webview", "config", "vaults", "workdb"}) {
    if (auto made = make_folders(data / name); !made) return made;
  }
  return ok();
}

}  // namespace tessaryn::vault
