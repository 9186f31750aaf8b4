/*
 * Copies the encrypted vault file into backups, lists and prunes them, restores one, and stores
 * the backup automation settings. A backup's name is built from the vault file's stem, a UTC time
 * and a UUID, and that name pattern decides which files in a folder are considered at all.
 * Creating a versioned backup installs the checked bytes under a fresh name and then uses the
 * listing to prune older ones; the listing can take results from a BackupEntryCache as long as a
 * file's stamp is unchanged. The functions taking a VaultState work on the unlocked session, and
 * restoring ends that session.
 */
#include "import_export/backups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "platform/atomic_file.hpp"
#include "vault/codec/readers.hpp"
#include "common/utf8.hpp"
#include "vault/model/normalize.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::import_export {

using vault::VaultEnv;
using vault::VaultFile;
using Bytes = WipedBytes;

namespace {

// ---- the one reading of vault files here: the envelope, and the decrypted document ----

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  // A view, not a copy: it is valid only as long as the bytes it was made from.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// No key is involved, so a result means that the bytes have the form of a vault file, not that
// they can be decrypted.
std::optional<VaultFile> read_checked_envelope(std::span<const std::uint8_t> bytes) {
  auto file = vault::read_vault_file(as_text(bytes));
  if (!file || !vault::check_vault_envelope(*file)) return std::nullopt;
  return std::move(*file);
}

// ---- names ----

constexpr std::size_t kTimeChars = 19;  // YYYYMMDD-HHMMSS.mmm
constexpr std::size_t kUuidChars = 36;
constexpr std::string_view kBackupExtension = ".enc";
// The tail is a hyphen, the time, a hyphen, the UUID and the extension: 1 + 19 + 1 + 36 + 4 = 61
// characters. With the stem "vault" a backup's name is 66 characters long.
constexpr std::size_t kTailChars = 1 + kTimeChars + 1 + kUuidChars + kBackupExtension.size();

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// "{digits}-{digits}.{digits}" in the shape of the name's time.
bool is_name_time(std::string_view t) {
  // The caller must pass at least kTimeChars characters, for they are indexed without a check.
  // Just the shape is tested, not whether the digits form a real date.
  for (std::size_t i = 0; i < kTimeChars; ++i) {
    const char c = t[i];
    // The date fills positions 0 to 7 and the time of day 9 to 14, with the milliseconds at 16 to
    // 18, so the hyphen stands at 8 and the point at 15.
    if (i == 8 ? c != '-' : i == 15 ? c != '.' : !is_digit(c)) return false;
  }
  return true;
}

// The lower-case form new_uuid_v4 writes: version 4, RFC 4122 variant.
bool is_lower_uuid_v4(std::string_view u) {
  // Needs at least kUuidChars characters, which is_vault_backup_file ensures by checking the
  // name's length first.
  for (std::size_t i = 0; i < kUuidChars; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? u[i] != '-' : !is_lower_hex(u[i])) return false;
  }
  // Position 14 opens the third group and holds the version; position 19 opens the fourth and
  // holds the variant, which is one of 8, 9, a and b.
  return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
}

// For names is_vault_backup_file has accepted; with a shorter one the subtraction would wrap
// around. The added 1 skips the hyphen after the stem: in a name of 66 characters the time starts
// at 66 - 61 + 1 = 6.
std::string_view name_time(std::string_view name) { return name.substr(name.size() - kTailChars + 1, kTimeChars); }

// The time is in UTC and each part is padded with zeros, so for four-digit years comparing two
// such texts as strings compares the times. Seven milliseconds past eight on 1 March 2025 gives
// 20250301-080000.007.
std::string name_time_text(const Clock& clock) {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(clock.now());
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  // What is left after taking off the start of the day is the time of day; since the day was
  // rounded down, it is not negative.
  const hh_mm_ss time(now - day);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

// An empty folder means a bare name relative to the working directory; adding a slash there would
// point at the root instead.
std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return folder.back() == '/' ? folder + std::string(name) : folder + "/" + std::string(name);
}

// ---- files ----

std::optional<BackupEntryCache::Stamp> regular_file_stamp(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted and carries the stamp of
  // the file it leads to.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  // The change time is part of the stamp besides the modification time, because a program can set
  // the latter back after rewriting a file but not the former in the same way.
  return BackupEntryCache::Stamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::string modified_text(const std::optional<BackupEntryCache::Stamp>& stamp, const VaultEnv& env) {
  // Without a stamp, such as when the file vanished after it was read, the entry shows the current
  // time.
  if (!stamp) return format_rfc3339_offset(env.clock->now());
  using namespace std::chrono;
  const sys_time<nanoseconds> at{nanoseconds(stamp->modified_ns)};
  // The system clock may count in coarser units than nanoseconds, so the conversion has to be
  // explicit.
  return format_rfc3339_offset(time_point_cast<system_clock::duration>(at));
}

// Hash and size describe the bytes handed in, not a new read of the path, so an entry is
// consistent with what its caller checked.
EncryptedBackupEntry entry_of(const std::string& path, std::span<const std::uint8_t> bytes,
                              const std::optional<BackupEntryCache::Stamp>& stamp, const VaultEnv& env) {
  return EncryptedBackupEntry{path, hex_encode(blake3_hash(bytes)), bytes.size(), modified_text(stamp, env)};
}

Result<Bytes> read_whole(const std::string& path, const VaultEnv& env) {
  // System calls end a path at the first NUL, so such a text would open a different file from the
  // one it names.
  if (vault::holds_nul(path)) return fail("path holds U+0000");
  return env.files->read_file(path, vault::kMaxVaultFileBytes);
}

// write_backup_copy before the source is read: not onto itself, the target's folder there.
Status prepare_copy(const std::string& source, const std::string& target, const VaultEnv& env) {
  // Both refusals come before make_folders, so a rejected target leaves no new folder behind.
  if (source == target) return fail(Error(kSameSourceAndTarget));
  if (vault::holds_nul(target)) return fail(Error(kCopyFailed));
  const std::string parent = platform::parent_folder(target);
  // A bare file name has no parent folder, and then there is nothing to create.
  if (!parent.empty() && !env.files->make_folders(parent)) return fail(Error(kTargetFolderCreateFailed));
  return ok();
}

Result<EncryptedBackupEntry> copy_into_place(const std::string& target, std::span<const std::uint8_t> bytes,
                                             const VaultEnv& env) {
  // Installed only when the read-back is a valid envelope, like every vault file.
  if (!vault::install_imported_vault_file(target, bytes, env)) return fail(Error(kCopyFailed));
  // The entry is built from the installed file, so its hash and size are those of what is now on
  // disk.
  return read_backup_entry(target, env);
}

// Either number is enough. The listing and the restore compare vault ids only for these files.
bool is_second_generation(const VaultFile& file) { return file.version == 2 || file.format_version == 2; }

bool on_change(const vault::BackupAutomationTarget& target) {
  return target.enabled && target.automatic && target.trigger == "on_change";
}

}  // namespace

// The result holds just ASCII letters, digits, underscores and hyphens and is not empty. "My
// Vault.dat" loses its extension and becomes "My-Vault". Changing this mapping would orphan
// existing backups, since they are recognised by the stem computed anew from the vault's path.
std::string backup_file_stem(std::string_view vault_path) {
  const std::string name = platform::file_name(std::string(vault_path));
  std::string_view stem = name;
  if (name != "." && name != "..") {
    const auto dot = name.rfind('.');
    // Only the last extension goes, and a leading point does not start one: ".vault" is kept
    // whole, and its point then turns into a hyphen that is trimmed, leaving "vault".
    if (dot != std::string::npos && dot != 0) stem = stem.substr(0, dot);
  }
  const auto points = utf8_code_points(stem);
  if (stem.empty() || !points) return "vault";
  std::string out;
  // One hyphen replaces one character, not one byte. A name made up of such characters turns into
  // nothing but hyphens and falls back to "vault" below.
  for (const char32_t c : *points) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
    out.push_back(kept ? static_cast<char>(c) : '-');
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "vault";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

bool is_vault_backup_file(std::string_view path, std::string_view stem) {
  const std::string name = platform::file_name(std::string(path));
  // The exact length comes first: it keeps the indexing below in range, and it stops the stem
  // "work" from claiming the backups of "work-2", whose names are two characters longer.
  if (name.size() != stem.size() + kTailChars) return false;
  const std::string_view n = name;
  if (!n.starts_with(stem) || n[stem.size()] != '-' || !n.ends_with(kBackupExtension)) return false;
  const std::string_view tail = n.substr(stem.size() + 1);
  return is_name_time(tail.substr(0, kTimeChars)) && tail[kTimeChars] == '-' &&
         is_lower_uuid_v4(tail.substr(kTimeChars + 1, kUuidChars));
}

// A blank choice means the standard folder next to the vault. A folder returned for a non-blank
// choice can be passed in again and comes back unchanged, which create_versioned_backup_core
// relies on when it lists.
std::string backup_folder(std::string_view vault_path, std::string_view backup_dir) {
  const std::string_view trimmed = trim_white_space(backup_dir);
  if (!trimmed.empty()) return std::string(trimmed);
  return join(platform::parent_folder(std::string(vault_path)), kBackupFolderName);
}

void remove_interrupted_backups(const std::string& vault_path, const std::string& backup_dir,
                                platform::FileOps& files) {
  const std::string stem = backup_file_stem(vault_path);
  // Ties the sweep to names built from this vault's stem, so leftovers of other files in a shared
  // folder are not claimed.
  const auto owned = [&](std::string_view name) { return is_vault_backup_file(name, stem); };
  const std::string own = backup_folder(vault_path, "");
  platform::remove_leftover_temp_files(own, owned, files);
  // Checked after the standard folder has been swept, so an unusable setting does not keep that
  // one from being tidied.
  if (vault::holds_nul(backup_dir)) return;
  const std::string chosen = backup_folder(vault_path, backup_dir);
  if (chosen != own) platform::remove_leftover_temp_files(chosen, owned, files);
}

// A hit needs the same stamp as when the file was read, so a changed file counts as unknown and is
// read again. The result is a copy, which the caller can use after the lock is released.
std::optional<BackupEntryCache::Known> BackupEntryCache::find(const std::string& folder, const std::string& name,
                                                              const Stamp& stamp) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto f = folders_.find(folder);
  if (f == folders_.end()) return std::nullopt;
  const auto k = f->second.find(name);
  if (k == f->second.end() || !(k->second.stamp == stamp)) return std::nullopt;
  return k->second;
}

void BackupEntryCache::store(const std::string& folder, const std::string& name, Known known) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Replaces what was known under this name, so a changed file does not keep its old entry.
  folders_[folder].insert_or_assign(name, std::move(known));
}

// Drops what is known of files that have left the folder; without it the cache would grow with
// each pruned backup. A folder with nothing left loses its own entry too.
void BackupEntryCache::keep_only(const std::string& folder, const std::vector<std::string>& names) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto f = folders_.find(folder);
  if (f == folders_.end()) return;
  std::erase_if(f->second, [&](const auto& known) {
    return std::find(names.begin(), names.end(), known.first) == names.end();
  });
  if (f->second.empty()) folders_.erase(f);
}

// Does not check the envelope; callers that need a valid vault file must have checked it before.
Result<EncryptedBackupEntry> read_backup_entry(const std::string& path, const VaultEnv& env) {
  auto bytes = read_whole(path, env);
  if (!bytes) return fail(Error(kVaultFileUnreadable));
  return entry_of(path, *bytes, regular_file_stamp(path), env);
}

Result<EncryptedBackupEntry> write_backup_copy(const std::string& source, const std::string& target,
                                               const VaultEnv& env) {
  if (auto st = prepare_copy(source, target, env); !st) return fail(st.error());
  auto bytes = read_whole(source, env);
  if (!bytes) return fail(Error(kVaultFileUnreadable));
  return copy_into_place(target, *bytes, env);
}

// Returns this vault's backups, newest first. Trouble with a single file leaves that file out,
// while a folder that cannot be read fails the whole call, so an empty list means that no backup
// was found.
Result<std::vector<EncryptedBackupEntry>> list_encrypted_backups_core(const std::string& vault_path,
                                                                      const std::string& backup_dir,
                                                                      std::string_view vault_id, const VaultEnv& env,
                                                                      BackupEntryCache* cache) {
  namespace fs = std::filesystem;
  const std::string folder = backup_folder(vault_path, backup_dir);
  if (vault::holds_nul(folder)) return fail(Error(kBackupFolderUnreadable));
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  // A missing folder is tested before ec, because status may set ec for it as well. No folder yet
  // simply means no backups yet.
  if (status.type() == fs::file_type::not_found || (!ec && status.type() != fs::file_type::directory))
    return std::vector<EncryptedBackupEntry>{};
  if (ec) return fail(Error(kBackupFolderUnreadable));

  const std::string stem = backup_file_stem(vault_path);
  // Holds the matching names of this pass, including files rejected later, so that keep_only also
  // retains what was learned about those.
  std::vector<std::string> seen;
  std::vector<std::pair<std::string, EncryptedBackupEntry>> accepted;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error(kBackupFolderUnreadable));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error(kBackupFolderUnreadable));
    std::string name = it->path().filename().string();
    if (!is_vault_backup_file(name, stem)) continue;
    const std::string path = join(folder, name);
    // Taken before the read and compared again after it, so bytes of a file that changed in
    // between are not cached under a stamp they do not belong to.
    const auto stamp = regular_file_stamp(path);
    if (!stamp) continue;
    std::optional<BackupEntryCache::Known> known;
    if (cache) known = cache->find(folder, name, *stamp);
    if (!known) {
      // A file that is gone or unreadable by now is skipped, as one that is not an envelope is.
      auto bytes = read_whole(path, env);
      if (!bytes) continue;
      // A file that is not an envelope is remembered as well, with envelope_valid still unset, so
      // it is not read in full on each listing.
      BackupEntryCache::Known fresh;
      fresh.stamp = *stamp;
      if (const auto envelope = read_checked_envelope(*bytes)) {
        fresh.envelope_valid = true;
        fresh.second_generation = is_second_generation(*envelope);
        fresh.vault_id = envelope->vault_id;
        fresh.entry = entry_of(path, *bytes, stamp, env);
      }
      // Kept only when the file did not change while it was read.
      if (cache && regular_file_stamp(path) == stamp) cache->store(folder, name, fresh);
      known = std::move(fresh);
    }
    seen.push_back(name);
    // The name alone does not tell two vaults with the same stem apart, so a second-generation
    // file must also carry this vault's id. Older ones are accepted on name and envelope.
    if (!known->envelope_valid || (known->second_generation && known->vault_id != vault_id)) continue;
    accepted.emplace_back(std::move(name), std::move(known->entry));
  }
  if (cache) cache->keep_only(folder, seen);

  // Sorted by the time in the name, not the file's modification time, which copying can change.
  // The texts have a fixed width, so string order is time order; within one millisecond the full
  // name decides, which makes the order stable between calls.
  std::sort(accepted.begin(), accepted.end(), [](const auto& a, const auto& b) {
    const std::string_view ta = name_time(a.first), tb = name_time(b.first);
    return ta != tb ? ta > tb : a.first > b.first;
  });
  std::vector<EncryptedBackupEntry> entries;
  entries.reserve(accepted.size());
  for (auto& [name, entry] : accepted) entries.push_back(std::move(entry));
  return entries;
}

// Pruning works from the listing, so files it leaves out, such as backups with another vault's id,
// are not removed. The new backup is in place before an older one is deleted, so a failed copy
// costs none of them.
Result<EncryptedBackupEntry> create_versioned_backup_core(const std::string& vault_path, const std::string& backup_dir,
                                                          std::uint64_t keep_latest, const VaultEnv& env,
                                                          BackupEntryCache* cache) {
  if (vault::holds_nul(vault_path) || !platform::is_regular_file(vault_path)) return fail(Error(kVaultFileMissing));
  auto bytes = read_whole(vault_path, env);
  if (!bytes) return fail(Error(kVaultFileUnusable));
  // Checked before anything is written; the envelope also supplies the vault id for the listing
  // below.
  const auto envelope = read_checked_envelope(*bytes);
  if (!envelope) return fail(Error(kVaultFileUnusable));

  const std::string folder = backup_folder(vault_path, backup_dir);
  if (vault::holds_nul(folder) || !env.files->make_folders(folder)) return fail(Error(kBackupFolderCreateFailed));
  // The random part keeps two backups made in the same millisecond apart.
  const std::string target = join(
      folder, backup_file_stem(vault_path) + "-" + name_time_text(*env.clock) + "-" + new_uuid_v4(*env.random) + ".enc");
  if (!vault::install_new_vault_file(target, *bytes, env)) return fail(Error(kCopyFailed));

  // The resolved folder is passed on, so the listing joins its paths just as target was joined and
  // the comparison with entry.path finds the new file.
  auto listed = list_encrypted_backups_core(vault_path, folder, envelope->vault_id, env, cache);
  if (!listed) return fail(listed.error());
  std::optional<EncryptedBackupEntry> made;
  // Counting it from the start protects it when the clock was set back and older files sort ahead
  // of it. With keep 3 and five files listed, the new one and the two newest others stay and two
  // are removed.
  std::uint64_t kept = 1;  // the new backup, wherever its name sorts
  // A setting of 0 acts as 1, for the backup just made is kept in either case.
  const std::uint64_t keep = std::max<std::uint64_t>(keep_latest, 1);
  for (EncryptedBackupEntry& entry : *listed) {
    if (entry.path == target) made = std::move(entry);
    else if (kept < keep) ++kept;
    else (void)env.files->remove(entry.path);
  }
  if (made) return std::move(*made);
  // Reached when the listing did not include the new file; it is then read directly.
  return read_backup_entry(target, env);
}

Result<EncryptedBackupEntry> create_versioned_backup(vault::VaultState& state, const std::string& backup_dir,
                                                     const vault::StoreContext& ctx, BackupEntryCache* cache) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& s) -> Result<EncryptedBackupEntry> {
    // Changes still held in memory are written first, so the copy contains what the user sees. If
    // that fails, no backup is made.
    if (auto st = vault::persist_vault_now(s, ctx); !st) return fail(st.error());
    return create_versioned_backup_core(s.path, backup_dir, s.data.backup_settings.local.keep_latest, ctx.env, cache);
  });
}

Result<std::vector<EncryptedBackupEntry>> list_encrypted_backups(vault::VaultState& state,
                                                                 const std::string& backup_dir,
                                                                 const vault::StoreContext& ctx,
                                                                 BackupEntryCache* cache) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& s) {
    return list_encrypted_backups_core(s.path, backup_dir, s.file.vault_id, ctx.env, cache);
  });
}

// Writes to the exact path given, with no name pattern and no pruning. The vault file is checked
// before the target folder is created.
Result<EncryptedBackupEntry> export_encrypted_backup(vault::VaultState& state, const std::string& backup_path,
                                                     const vault::StoreContext& ctx) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& s) -> Result<EncryptedBackupEntry> {
    if (auto st = vault::persist_vault_now(s, ctx); !st) return fail(st.error());
    if (!platform::is_regular_file(s.path)) return fail(Error(kVaultFileMissing));
    // Read once: the bytes checked are the bytes copied.
    auto bytes = read_whole(s.path, ctx.env);
    if (!bytes || !read_checked_envelope(*bytes)) return fail(Error(kVaultFileUnusable));
    if (auto st = prepare_copy(s.path, backup_path, ctx.env); !st) return fail(st.error());
    return copy_into_place(backup_path, *bytes, ctx.env);
  });
}

namespace {

// Whether the front end's vault path, resolved as an unlock resolves it, is the session's file.
bool names_session_file(const std::string& vault_path, const vault::VaultSession& s, const vault::StoreContext& ctx) {
  if (vault::holds_nul(vault_path)) return false;
  const std::filesystem::path resolved = vault::resolve_vault_path(vault_path, ctx.locations());
  // The cheap comparison of texts comes first; equivalent then recognises the same file through a
  // link or another spelling. It reports an error when a file is missing, and that counts as no
  // match.
  if (lossy_utf8(resolved.string()) == s.path) return true;
  std::error_code ec;
  return std::filesystem::equivalent(resolved, std::filesystem::path(s.path), ec) && !ec;
}

// Puts the envelope check into the form install_file_checked takes; an empty status means the text
// passed.
vault::VaultStatus check_envelope_text(std::string_view text) {
  if (read_checked_envelope(text_bytes(text))) return {};
  return vault::vault_error(vault::VaultFileErrorKind::InvalidFormat, "not a valid vault envelope");
}

}  // namespace

// The backup's bytes are not copied over the vault file. Its document is decrypted, placed in the
// session and committed, so the returned entry describes the newly written file and its hash is
// not the backup's.
Result<EncryptedBackupEntry> restore_encrypted_backup(vault::VaultState& state, const std::string& backup_path,
                                                      const std::string& vault_path, const vault::StoreContext& ctx) {
  // The session lock is held from the first check to the end of the session, so nothing can commit
  // the old session's document over the restored file in between.
  return vault::require_unlocked_slot(state, [&](std::optional<vault::VaultSession>& slot) -> Result<EncryptedBackupEntry> {
    vault::VaultSession& s = *slot;
    const VaultEnv& env = ctx.env;
    if (s.remote_ephemeral) return fail(Error(kRemoteEphemeralReadOnly));
    if (!names_session_file(vault_path, s, ctx)) return fail(Error(kVaultFileUnusable));
    if (vault::holds_nul(backup_path) || !platform::is_regular_file(backup_path)) return fail(Error(kBackupMissing));

    // Read once: every check below runs on the bytes whose content is restored.
    auto bytes = read_whole(backup_path, env);
    if (!bytes) return fail(Error(kBackupNotAVault));
    const auto envelope = read_checked_envelope(*bytes);
    if (!envelope) return fail(Error(kBackupNotAVault));
    // An older file is not compared by id here; whether it belongs to this vault then shows when
    // the session's key does or does not open it.
    if (is_second_generation(*envelope) && envelope->vault_id != s.file.vault_id)
      return fail(Error(kBackupOfOtherVault));
    // The session's own key is used, so no password is asked for, and a backup made under a
    // different vault key stops here.
    auto opened = vault::open_vault_with_key(*envelope, s.vault_key.span());
    if (!opened) return fail(Error(kBackupAuthenticationFailed));
    auto restored = vault::read_vault_data_a(opened->view());
    // Cleared before the result is looked at, so the decrypted text is dropped on the failing path
    // too.
    opened->clear();
    if (!restored) return fail(Error(kBackupDocumentUnusable));
    // A backup under a header this device has seen replaced opens with the same vault key, so its
    // content may have been written by whoever knows the replaced password: it is not restored.
    if (auto st = vault::check_key_header(ctx.device_store(ctx.locations()), *envelope,
                                          restored->sync_metadata.security_epoch, vault::kOlderKeyHeaderInBackup);
        !st)
      return fail(st.error());

    // The file now in place, for putting back should the commit fail.
    auto original = read_whole(s.path, env);
    if (!original) return fail(Error(kVaultFileUnusable));

    // The backup's content is committed as a new generation above the file and its anchor, under
    // the current key header: the anchor never moves back, so a crash at any step leaves the old
    // file or the restored content, each opening with the password, and sync sees a fresh change.
    restored->vault_id = s.data.vault_id;
    // The security epoch belongs to the key header, and the header stays the current one.
    restored->sync_metadata.security_epoch = s.data.sync_metadata.security_epoch;
    restored->sync_metadata.security_operation_id = s.data.sync_metadata.security_operation_id;
    vault::normalize_vault_data(*restored, ctx.model);
    // The outgoing document is kept for undoing a failed commit. Its device-local parts move over
    // to the restored one, since they belong to this device and not to the backup.
    vault::VaultData replaced = std::exchange(s.data, std::move(*restored));
    vault::move_device_local_parts(replaced, s.data);
    if (auto committed = vault::commit_vault_change(s, ctx); !committed) {
      // The session stays unlocked and keeps the document the file holds.
      auto now = read_whole(s.path, env);
      // Compares contents, because a failed commit may have stopped before or after writing the
      // file. A file that cannot be read now is treated as replaced.
      const bool replaced_file =
          !now || now->size() != original->size() || !std::equal(now->begin(), now->end(), original->begin());
      // A restored file the anchor accepts stays, for the original would then be refused as a
      // rollback; one it does not accept gives way to the original again.
      const bool accepted =
          replaced_file && now && vault::verify_rollback_anchor(s.path, s.file, vault::hex_digest32(*now), env);
      // Skipped only when the new file is in place and accepted; the session then keeps the
      // restored document, which matches that file.
      if (!accepted) {
        if (replaced_file) (void)vault::install_file_checked(s.path, *original, check_envelope_text, env);
        // The device-local parts go back before the old document returns, or they would be lost
        // with the restored one that it overwrites.
        vault::move_device_local_parts(s.data, replaced);
        s.data = std::move(replaced);
      }
      // A file that was left untouched reports the commit's own error; once its content had
      // changed, the caller learns that the restored version was refused.
      return fail(replaced_file ? Error(kRestoredVersionRefused) : committed.error());
    }
    // Read while the session still exists, because s refers into the slot that is locked next. An
    // error is held back until after the lock, so it cannot leave the session open.
    auto entry = read_backup_entry(s.path, env);
    // The file is restored whatever the application-lock count says: the session ends either way.
    (void)vault::lock_held_vault(state, slot);
    if (!entry) return fail(entry.error());
    return std::move(*entry);
  });
}

// Takes the settings as the front end sent them, corrects them and returns what was stored, which
// may differ from what was sent.
Result<vault::BackupAutomationSettings> save_backup_settings(vault::VaultState& state,
                                                             vault::BackupAutomationSettings settings,
                                                             const vault::StoreContext& ctx) {
  vault::normalize_backup_target(settings.local);
  vault::normalize_backup_target(settings.remote);
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& s) -> Result<vault::BackupAutomationSettings> {
    vault::VaultData& doc = s.data;
    const vault::BackupAutomationSettings& stored = doc.backup_settings;
    // Only the program writes the backup times.
    settings.local.last_backup_at = stored.local.last_backup_at;
    settings.remote.last_backup_at = stored.remote.last_backup_at;
    // A pending remote backup survives only if the new settings still back up on change; otherwise
    // nothing would be left to carry it out.
    settings.remote.pending = stored.remote.pending && on_change(settings.remote);
    // Automatic server sync takes precedence over what was sent: the remote target is switched on
    // and set to run on change.
    if (doc.server_sync.automatic) {
      settings.remote.enabled = true;
      settings.remote.automatic = true;
      settings.remote.trigger = "on_change";
    }
    // Normalised a second time because the lines above have changed fields since the first pass.
    vault::normalize_backup_target(settings.local);
    vault::normalize_backup_target(settings.remote);
    // The reference stored points at this same object, so the times and the pending flag have to
    // be copied out of it before this assignment.
    doc.backup_settings = std::move(settings);
    if (auto st = vault::commit_vault_change(s, ctx); !st) return fail(st.error());
    return doc.backup_settings;
  });
}

}  // namespace tessaryn::import_export
