/*
 * Turns a document into its stored text, seals that in the device store and finds it again for the
 * next merge. Saving and staging share one path and one trimmed vault id, so both aim at the same
 * file. Loading tries the file named by the id it was given and, only when that yields nothing,
 * scans the same folder for another base of this vault. A damaged file is an error in the first
 * step but is passed over in the scan.
 */
#include "sync/merge_base.hpp"

#include <algorithm>
#include <vector>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "vault/codec/readers.hpp"
#include "vault/store/commit.hpp"

namespace tessaryn::sync {

namespace fs = std::filesystem;
using vault::VaultData;

Status save_merge_base(const vault::DeviceStore& store, std::string_view vault_id, VaultData& document,
                       std::span<const std::uint8_t> vault_key) {
  // Checked before the document is turned into plain text, so a refused id never produces any. The
  // path helper checks again for callers that start from the text.
  if (trim_white_space(vault_id).empty()) return fail(Error(kMergeBaseVaultIdRequired));
  // The stored text of the vault file is the blanked copy; its buffer wipes itself.
  const WipedString text = vault::storable_text(document);
  return save_merge_base_text(store, vault_id, std::string_view(text.data(), text.size()), vault_key);
}

namespace {

Result<fs::path> merge_base_path(const vault::DeviceStore& store, std::string_view vault_id) {
  const std::string_view id = trim_white_space(vault_id);
  if (id.empty()) return fail(Error(kMergeBaseVaultIdRequired));
  return store.device_secure_store_path(vault::kSyncBaseEntry, id);
}

}  // namespace

Status save_merge_base_text(const vault::DeviceStore& store, std::string_view vault_id, std::string_view text,
                            std::span<const std::uint8_t> vault_key) {
  auto path = merge_base_path(store, vault_id);
  if (!path) return fail(path.error());
  // The id is trimmed for the seal just as it was for the path, and reading trims it the same way,
  // so a padded v1 and a plain v1 mean the same blob.
  return store.write_vault_sealed_blob(*path, vault::kSyncBaseEntry, trim_white_space(vault_id), vault_key,
                                       text_bytes(text));
}

Result<platform::StagedFile> stage_merge_base_text(const vault::DeviceStore& store, std::string_view vault_id,
                                                   std::string_view text, std::span<const std::uint8_t> vault_key) {
  auto path = merge_base_path(store, vault_id);
  if (!path) return fail(path.error());
  return store.stage_vault_sealed_blob(*path, vault::kSyncBaseEntry, trim_white_space(vault_id), vault_key,
                                       text_bytes(text));
}

Result<std::optional<VaultData>> read_merge_base_file(const vault::DeviceStore& store, const fs::path& path,
                                                      std::string_view vault_id,
                                                      std::span<const std::uint8_t> vault_key) {
  auto read = store.read_vault_sealed_blob(path, vault::kSyncBaseEntry, trim_white_space(vault_id), vault_key);
  if (!read) return fail(read.error());
  // A base of an older version, under the user key alone, is not taken: the next sync records
  // one sealed under the vault key.
  if (!read->plaintext || read->user_key_only) return std::optional<VaultData>();
  // The parser gets a view over this secret buffer rather than a copy of the plain text, so the
  // read result has to outlive the parse.
  const SecretBytes& plain = *read->plaintext;
  auto document = vault::read_vault_data_b(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!document) return fail(Error(kMergeBaseStoreFailed));
  return std::optional<VaultData>(std::move(*document));
}

namespace {

constexpr std::string_view kPrefix = "sync-base-";
constexpr std::string_view kSuffix = ".dpapi";

// The shortest accepted name is prefix plus suffix, 10 + 6 = 16 characters, as in
// sync-base-.dpapi. Letter case counts, and a name ending in .previous fails the suffix test.
bool candidate_name(std::string_view name) {
  return is_valid_utf8(name) && name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

// The time is read once per file and kept, so the sort compares fixed values even if a file is
// written meanwhile.
struct Candidate {
  fs::path path;
  fs::file_time_type modified;
};

// The base files in the folder, newest first (a stable order among equal times).
Result<std::vector<Candidate>> candidates_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error(kMergeBaseStoreFailed));
  std::vector<Candidate> found;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // what the listing cannot return is skipped
    const std::string name = it->path().filename().string();
    if (!candidate_name(name)) continue;
    std::error_code time_ec;
    const auto modified = it->last_write_time(time_ec);
    if (time_ec) continue;
    found.push_back({it->path(), modified});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
  return found;
}

// Trims the document's ids but not the argument, so the caller passes vault_id already trimmed. A
// base with server id v1 whose own id is local-copy is turned down for v1.
bool belongs_to(const VaultData& document, std::string_view vault_id) {
  return trim_white_space(document.server_sync.vault_id) == vault_id &&
         trim_white_space(document.vault_id) == vault_id;
}

}  // namespace

Result<std::optional<VaultData>> load_merge_base(const vault::DeviceStore& store, std::string_view vault_id,
                                                 std::span<const std::uint8_t> vault_key) {
  auto path = store.device_secure_store_path(vault::kSyncBaseEntry, vault_id);
  if (!path) return fail(path.error());
  auto own = read_merge_base_file(store, *path, vault_id, vault_key);
  // An error ends the search just as a found base does. Going on after a damaged own file would
  // let an older base stand in unnoticed, and the merge would start from the wrong ancestor.
  if (!own || *own) return own;

  auto candidates = candidates_in(path->parent_path());
  if (!candidates) return fail(candidates.error());
  const std::string_view id = trim_white_space(vault_id);
  for (const Candidate& candidate : *candidates) {
    auto document = read_merge_base_file(store, candidate.path, id, vault_key);
    // Another vault's base may sit beside this one with the same server vault id (a copy of the
    // vault file, a restore): only a base of this very vault stands in.
    if (document && *document && belongs_to(**document, id)) return document;
  }
  return std::optional<VaultData>();
}

}  // namespace tessaryn::sync
