/*
 * Keeps device-local secrets in files under the data folder, in two forms: blobs under the user's
 * key alone, and blobs that also need a key derived from the open vault. Both are written the same
 * way: seal, stage through the atomic writer with a check that opens what was read back, then
 * install. A missing file reads as nothing stored, while one that can't be read or opened is an
 * error, so first use and damage stay apart. The device credentials of all vaults share one file
 * that each change loads, edits and saves whole, so changes must come one after another.
 */
#include "vault/store/device_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "json/read.hpp"
#include "platform/atomic_file.hpp"
#include "vault/codec/readers.hpp"

namespace tessaryn::vault {
namespace {

namespace fs = std::filesystem;

// No entry comes near this; a larger file is not ours.
constexpr std::size_t kMaxEntryBytes = 256u * 1024 * 1024;

// The stored form of a credential: plain text members so the schema engine can read and write
// it; the private key moves into a SecretString (wiping this copy) as soon as it is read.
struct StoredCredential {
  std::string device_id;
  std::string device_name;
  std::string device_public_key;
  std::string device_private_key;
  // The destructor below suppresses the implicit moves, so they are asked for by name. Without
  // them a move would quietly copy the private key.
  StoredCredential() = default;
  StoredCredential(const StoredCredential&) = default;
  StoredCredential(StoredCredential&&) noexcept = default;
  // Copies into a temporary and moves from that, so the wipe of the old key is written once, in
  // the move assignment. The temporary wipes its own copy when it goes.
  StoredCredential& operator=(const StoredCredential& other) { return *this = StoredCredential(other); }
  StoredCredential& operator=(StoredCredential&& other) noexcept {
    wipe_string(device_private_key);  // the old key must not linger in a freed buffer
    device_id = std::move(other.device_id);
    device_name = std::move(other.device_name);
    device_public_key = std::move(other.device_public_key);
    device_private_key = std::move(other.device_private_key);
    return *this;
  }
  ~StoredCredential() { wipe_string(device_private_key); }
};

struct StoredDeviceStore {
  std::unordered_map<std::string, StoredCredential> devices;
};

// lstat doesn't follow a symbolic link, so a link counts as no regular file even if its target is
// one. A failed lstat gives false as well, and the callers take false to mean that there is no
// entry.
bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A view, not a copy: the secret stays in the one buffer that wipes itself, and the view must not
// outlive it.
std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Its own label, so the key of these entries is never the key of anything else made from the
// vault key.
constexpr std::string_view kOpenVaultEntryKeyLabel = "tessaryn/v2/device-store-open-vault-entry";

// An empty vault key is refused here because HKDF would accept it and return a key that anybody
// could compute from the label.
Result<SecretBytes> open_vault_entry_key(std::span<const std::uint8_t> vault_key) {
  if (vault_key.empty()) return fail(Error(kDeviceSecureStoreFailed));
  auto key = hkdf_sha256({}, vault_key, text_bytes(kOpenVaultEntryKeyLabel), 32);
  if (!key) return fail(Error(kDeviceSecureStoreFailed));
  return std::move(*key);
}

// The entry and the vault id, apart by a NUL neither can hold.
std::string entry_context(std::string_view entry, std::string_view vault_id) {
  // Without the separator, entry "a" with id "bc" and entry "ab" with id "c" would both give "abc"
  // and so share a context.
  std::string context(entry);
  context.push_back('\0');
  context.append(vault_id);
  return context;
}

bool starts_with_magic(std::span<const std::uint8_t> blob, std::string_view magic) {
  // The size is compared first; a blob shorter than the magic would otherwise be read past its
  // end.
  return blob.size() >= magic.size() && std::equal(magic.begin(), magic.end(), blob.begin());
}

}  // namespace
}  // namespace tessaryn::vault

namespace tessaryn::json {

// The specializations have to be declared before the JSON engine is first used with these types,
// which is why the vault namespace is closed above and opened again below.
template <>
struct Schema<vault::StoredCredential> {
  using T = vault::StoredCredential;
  static constexpr std::string_view name = "LocalDeviceCredential";
  static constexpr auto fields = std::make_tuple(
      required("device_id", &T::device_id), required("device_name", &T::device_name),
      required("device_public_key", &T::device_public_key), required("device_private_key", &T::device_private_key));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::StoredDeviceStore> {
  using T = vault::StoredDeviceStore;
  static constexpr std::string_view name = "LocalDeviceStore";
  static constexpr auto fields = std::make_tuple(required("devices", &T::devices));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json

namespace tessaryn::vault {

WipedString write_local_device_store_json(const LocalDeviceStore& store) {
  StoredDeviceStore stored;
  for (const auto& [vault_id, credential] : store.devices) {
    // Inserts an empty credential and fills it where it lies, so no second whole credential with
    // the key in it is made along the way.
    StoredCredential& out = stored.devices[vault_id];
    out.device_id = credential.device_id;
    out.device_name = credential.device_name;
    out.device_public_key = credential.device_public_key;
    // Plain text for the length of this call: the credential's destructor wipes it once the JSON
    // is made, and the returned text wipes itself.
    out.device_private_key = std::string(credential.device_private_key.view());
  }
  return json::to_json_text(stored);
}

Result<LocalDeviceStore> read_local_device_store_json(std::string_view text) {
  auto stored = json::read_json_text<StoredDeviceStore>(text, true);
  if (!stored) return fail(stored.error());
  LocalDeviceStore store;
  // Bound by non-const reference so the members can be moved out, the private key above all. The
  // ids come from a map and are unique, so emplace below drops nothing.
  for (auto& [vault_id, in] : stored->devices) {
    LocalDeviceCredential credential;
    credential.device_id = std::move(in.device_id);
    credential.device_name = std::move(in.device_name);
    credential.device_public_key = std::move(in.device_public_key);
    credential.device_private_key = SecretString::take(in.device_private_key);
    store.devices.emplace(vault_id, std::move(credential));
  }
  return store;
}

// With no key store given, the platform's own is looked up again at each use rather than once
// here, so a failure to find it shows up in the call that needs it.
DeviceStore::DeviceStore(fs::path data_dir, std::optional<platform::UserKeyStore> keys)
    : data_dir_(std::move(data_dir)), keys_(std::move(keys)) {}

Result<std::vector<std::uint8_t>> DeviceStore::protect(std::span<const std::uint8_t> plaintext) const {
  return keys_ ? keys_->protect(plaintext) : platform::protect_for_user(plaintext);
}

// The bound form has no platform-wide shortcut like the one in protect, so it needs a key store
// object: a copy of the one given at construction, or else one made from the environment.
Result<platform::UserKeyStore> DeviceStore::key_store() const {
  if (keys_) return *keys_;
  auto keys = platform::UserKeyStore::from_environment();
  if (!keys) return fail(Error(kDeviceSecureStoreFailed));
  return std::move(*keys);
}

// Opening the result takes the user's key store, the same vault key and the same entry and vault
// id. Failures of all the steps are reported under one code, so a caller doesn't learn which one
// it was.
Result<std::vector<std::uint8_t>> DeviceStore::seal_for_open_vault(std::span<const std::uint8_t> plaintext,
                                                                   std::string_view entry, std::string_view vault_id,
                                                                   std::span<const std::uint8_t> vault_key) const {
  auto key = open_vault_entry_key(vault_key);
  if (!key) return fail(key.error());
  auto keys = key_store();
  if (!keys) return fail(keys.error());
  auto blob = keys->protect_bound(plaintext, key->span(), entry_context(entry, vault_id));
  if (!blob) return fail(Error(kDeviceSecureStoreFailed));
  return blob;
}

Result<SecretBytes> DeviceStore::open_for_open_vault(std::span<const std::uint8_t> blob, std::string_view entry,
                                                     std::string_view vault_id,
                                                     std::span<const std::uint8_t> vault_key) const {
  auto key = open_vault_entry_key(vault_key);
  if (!key) return fail(key.error());
  auto keys = key_store();
  if (!keys) return fail(keys.error());
  auto opened = keys->unprotect_bound(blob, key->span(), entry_context(entry, vault_id));
  // Passed on unchanged, and tested before the general case below, because read_vault_sealed_blob
  // has to tell an entry under another vault key from a damaged one.
  if (!opened && opened.error() == platform::kProtectedDataOtherBoundKey) return opened;
  if (!opened) return fail(Error(kDeviceSecureStoreFailed));
  return opened;
}

// Four outcomes besides an error or a plain success have to be kept apart by the caller through
// the fields: no plaintext and no flag means no file, other_vault_key means a blob that this vault
// key doesn't open, and user_key_only means plaintext that still needs sealing under the vault
// key.
Result<DeviceStore::SealedEntry> DeviceStore::read_vault_sealed_blob(const fs::path& path, std::string_view entry,
                                                                     std::string_view vault_id,
                                                                     std::span<const std::uint8_t> vault_key) const {
  // Checked before the file is looked at: the paths for a missing file and for a user-key blob
  // don't derive a key, so an empty one would go unnoticed there.
  if (vault_key.empty()) return fail(Error(kDeviceSecureStoreFailed));
  SealedEntry out;
  if (!regular_file_at(path)) return out;
  auto blob = platform::read_file_capped(path.string(), kMaxEntryBytes);
  if (!blob) return fail(Error(kDeviceSecureStoreFailed));
  // The magic marks the form under the user key alone. It is still read, and the flag tells the
  // caller to seal it again, as load_local_drafts does.
  if (starts_with_magic(*blob, platform::kProtectMagic)) {
    auto plaintext = dpapi_unprotect(*blob);
    if (!plaintext) return fail(plaintext.error());
    out.plaintext = std::move(*plaintext);
    out.user_key_only = true;
    return out;
  }
  auto plaintext = open_for_open_vault(*blob, entry, vault_id, vault_key);
  if (!plaintext && plaintext.error() == platform::kProtectedDataOtherBoundKey) {
    // Reported as a success without plaintext. load_local_drafts then handles the entry as it
    // handles a missing one.
    out.other_vault_key = true;
    return out;
  }
  if (!plaintext) return fail(plaintext.error());
  out.plaintext = std::move(*plaintext);
  return out;
}

Result<platform::StagedFile> DeviceStore::stage_vault_sealed_blob(const fs::path& path, std::string_view entry,
                                                                  std::string_view vault_id,
                                                                  std::span<const std::uint8_t> vault_key,
                                                                  std::span<const std::uint8_t> plaintext) const {
  auto blob = seal_for_open_vault(plaintext, entry, vault_id, vault_key);
  if (!blob) return fail(blob.error());
  platform::AtomicWriteOptions options;
  options.fallback_name = "entry.dpapi";
  // A kept previous version could be a blob under the user key alone, which would undo the binding
  // to the vault key.
  options.keep_previous = false;
  // Opens the bytes read back from disk with the same key and context, so a blob that couldn't be
  // opened later is found before it takes the place of a good entry. It captures by reference, so
  // key, ids and plaintext have to stay valid while it may run.
  options.check = [&](std::span<const std::uint8_t> read_back) -> Status {
    auto opened = open_for_open_vault(read_back, entry, vault_id, vault_key);
    // Our own plaintext on both sides (see stage_device_secure_blob): a plain comparison.
    if (!opened || !std::ranges::equal(opened->span(), plaintext)) return fail(Error(kDeviceSecureStoreFailed));
    return ok();
  };
  auto staged = platform::stage_file_atomic(path.string(), *blob, options);
  // Returning here leaves the older previous copy where it is; it is removed only once the new
  // version is staged. A failure of that removal is ignored.
  if (!staged) return fail(Error(kDeviceSecureStoreFailed));
  // An older version kept the entry's previous copy under the user key alone.
  (void)remove_device_secure_blob(platform::previous_path_for(path.string(), "entry.dpapi"));
  return std::move(*staged);
}

Status DeviceStore::write_vault_sealed_blob(const fs::path& path, std::string_view entry, std::string_view vault_id,
                                            std::span<const std::uint8_t> vault_key,
                                            std::span<const std::uint8_t> plaintext) const {
  auto staged = stage_vault_sealed_blob(path, entry, vault_id, vault_key, plaintext);
  if (!staged) return fail(staged.error());
  // Staging leaves the entry to be replaced by this step, so both have to succeed before the new
  // content counts as saved.
  if (!staged->install()) return fail(Error(kDeviceSecureStoreFailed));
  return ok();
}

// Despite its name, this opens through the key store held here or the platform's per-user
// function, the counterpart of protect. The error is flattened to one code for the callers.
Result<SecretBytes> DeviceStore::dpapi_unprotect(std::span<const std::uint8_t> blob) const {
  auto opened = keys_ ? keys_->unprotect(blob) : platform::unprotect_for_user(blob);
  if (!opened) return fail(Error(kDeviceSecureStoreFailed));
  return opened;
}

Result<fs::path> DeviceStore::device_secure_store_path(std::string_view entry, std::string_view vault_id) const {
  const fs::path dir = data_dir_ / "config" / "device-security";
  // The folder is made even when the caller only wants to read, so asking for a path can fail
  // where the data folder isn't writable.
  if (!platform::system_file_ops().make_folders(dir.string())) return fail(Error(kDeviceSecureStoreFailed));
  // A digest gives 64 hex digits whatever the id holds, so slashes or great length in an id can't
  // affect the path. The same id leads to the same file each time.
  const std::string digest = hex_encode(sha256(text_bytes(vault_id)));
  return dir / (std::string(entry) + "-" + digest + ".dpapi");
}

// An empty optional means that no file is there; an optional holding zero bytes means an entry
// that was stored empty.
Result<std::optional<SecretBytes>> DeviceStore::read_device_secure_blob(const fs::path& path) const {
  if (!regular_file_at(path)) return std::optional<SecretBytes>();
  auto blob = platform::read_file_capped(path.string(), kMaxEntryBytes);
  if (!blob) return fail(Error(kDeviceSecureStoreFailed));
  auto plaintext = dpapi_unprotect(*blob);
  if (!plaintext) return fail(plaintext.error());
  return std::optional<SecretBytes>(std::move(*plaintext));
}

Result<platform::StagedFile> DeviceStore::stage_device_secure_blob(const fs::path& path,
                                                                   std::span<const std::uint8_t> plaintext) const {
  auto blob = protect(plaintext);
  if (!blob) return fail(Error(kDeviceSecureStoreFailed));
  platform::AtomicWriteOptions options;
  // keep_previous is left at its default here, unlike in stage_vault_sealed_blob, so the replaced
  // version stays beside the file. Whoever removes a secret has to remove that copy too.
  options.fallback_name = "entry.dpapi";
  options.check = [&](std::span<const std::uint8_t> read_back) -> Status {
    auto opened = dpapi_unprotect(read_back);  // wiped when it goes out of scope
    // Both sides are this program's own plaintext, the one authenticated by its decryption: no
    // outside input is compared, so a plain comparison (the constant-time one is ten times slower
    // over a whole merge base).
    if (!opened || !std::ranges::equal(opened->span(), plaintext)) return fail(Error(kDeviceSecureStoreFailed));
    return ok();
  };
  auto staged = platform::stage_file_atomic(path.string(), *blob, options);
  if (!staged) return fail(Error(kDeviceSecureStoreFailed));
  return std::move(*staged);
}

Status DeviceStore::write_device_secure_blob(const fs::path& path, std::span<const std::uint8_t> plaintext) const {
  auto staged = stage_device_secure_blob(path, plaintext);
  if (!staged) return fail(staged.error());
  if (!staged->install()) return fail(Error(kDeviceSecureStoreFailed));
  return ok();
}

void DeviceStore::remove_leftover_temp_files(std::string_view vault_id) const {
  // Repeats the naming rule of device_secure_store_path; if one changes, the other has to follow
  // or leftovers are no longer found.
  const std::string suffix = "-" + hex_encode(sha256(text_bytes(vault_id))) + ".dpapi";
  const std::string previous_suffix = suffix + ".previous";
  platform::remove_leftover_temp_files((data_dir_ / "config" / "device-security").string(), [&](std::string_view name) {
    // Accepts names ending in this vault's digest, with or without ".previous", so files of other
    // vaults are left alone. A name must be longer than the ending, which means that some entry
    // name has to come before it.
    for (const std::string& end : {suffix, previous_suffix})
      if (name.size() > end.size() && name.ends_with(end)) return true;
    return false;
  });
  // The credentials file belongs to all vaults, so its leftovers go whichever vault id was passed.
  platform::remove_leftover_temp_files_of((data_dir_ / "config" / kRemoteUnlockDevicesFileName).string(),
                                          kRemoteUnlockDevicesFileName);
}

Status DeviceStore::remove_device_secure_blob(const fs::path& path) const {
  // Nothing to remove counts as success, so a removal can be repeated after a partial failure.
  if (!regular_file_at(path)) return ok();
  if (::unlink(path.c_str()) != 0) return fail(Error(kDeviceSecureStoreFailed));
  return ok();
}

Status DeviceStore::remove_device_secret(const fs::path& path) const {
  // The current file goes first. If that fails the previous copy is kept as well, and the caller
  // can try the whole removal again.
  if (auto st = remove_device_secure_blob(path); !st) return st;
  // Written with the replaced version kept: a removed secret goes with that copy.
  fs::path previous = path;
  previous += ".previous";
  return remove_device_secure_blob(previous);
}

Result<std::optional<LocalRecordUsageState>> DeviceStore::load_record_usage(std::string_view vault_id) const {
  // Tested before the path is made, so a blank id doesn't create folders or read an entry.
  if (trim_white_space(vault_id).empty()) return std::optional<LocalRecordUsageState>();
  auto path = device_secure_store_path(kRecordUsageEntry, vault_id);
  if (!path) return fail(path.error());
  auto plaintext = read_device_secure_blob(*path);
  if (!plaintext) return fail(plaintext.error());
  if (!*plaintext) return std::optional<LocalRecordUsageState>();
  auto state = json::read_json_text<LocalRecordUsageState>(as_text(**plaintext), true);
  // This form is tied to the user and not to a vault, so another vault's file copied to this name
  // would open. The id stored inside is what shows that it belongs here.
  if (!state || state->vault_id != vault_id) return fail(Error(kRecordUsageSecureStoreFailed));
  return std::optional<LocalRecordUsageState>(std::move(*state));
}

// Writes the entry even for an empty list. load_local_drafts relies on that: once the file exists,
// drafts carried in a document are no longer taken over.
Status DeviceStore::save_local_drafts(std::string_view vault_id, const std::vector<VaultDraft>& drafts,
                                      std::span<const std::uint8_t> vault_key) const {
  if (trim_white_space(vault_id).empty()) return fail(Error(kLocalDraftsVaultIdRequired));
  const WipedString text = json::to_json_text(drafts);  // wipes itself on every way out
  auto path = device_secure_store_path(kDraftsEntry, vault_id);
  if (!path) return fail(path.error());
  return write_vault_sealed_blob(*path, kDraftsEntry, vault_id, vault_key, text_bytes({text.data(), text.size()}));
}

Status DeviceStore::load_local_drafts(VaultData& document, bool adopt, std::span<const std::uint8_t> vault_key) const {
  // The carried drafts are moved aside first, so every error return after this leaves the document
  // without drafts rather than with ones that were not checked against the store.
  std::vector<VaultDraft> carried = std::move(document.drafts);
  document.drafts.clear();
  auto path = device_secure_store_path(kDraftsEntry, document.vault_id);
  if (!path) return fail(path.error());
  auto read = read_vault_sealed_blob(*path, kDraftsEntry, document.vault_id, vault_key);
  if (!read) return fail(read.error());
  if (!read->plaintext) {
    if (!adopt) carried.clear();
    // Saved before they are put into the document. For example, two carried drafts with adopt set
    // are written now; on the next load the stored entry is found and wins, even if the document
    // carries others. Without adopt an empty list is written, with the same effect.
    if (auto saved = save_local_drafts(document.vault_id, carried, vault_key); !saved) return saved;
    document.drafts = std::move(carried);
    return ok();
  }
  auto stored = read_vault_draft_json(as_text(*read->plaintext));
  if (!stored) return fail(Error(kLocalDraftsSecureStoreFailed));
  // An entry under the user key alone is sealed again under the vault key before its drafts are
  // used, and a failure to do so fails the load.
  if (read->user_key_only)
    if (auto sealed = save_local_drafts(document.vault_id, *stored, vault_key); !sealed) return sealed;
  document.drafts = std::move(*stored);
  return ok();
}

Result<fs::path> DeviceStore::remote_unlock_devices_path() const {
  const fs::path dir = data_dir_ / "config";
  if (!platform::system_file_ops().make_folders(dir.string())) return fail(Error(kAppDataDirCreateFailed));
  return dir / kRemoteUnlockDevicesFileName;
}

Result<LocalDeviceStore> DeviceStore::load_local_device_store() const {
  auto path = remote_unlock_devices_path();
  if (!path) return fail(path.error());
  // A device that has not enrolled anywhere has no file yet, so this is an empty store and not an
  // error.
  if (!regular_file_at(*path)) return LocalDeviceStore{};
  auto read = platform::read_file_capped(path->string(), kMaxEntryBytes);
  if (!read) return fail(Error(kDeviceCredentialsUnreadable));
  const SecretBytes bytes(*read);  // a plain file holds private keys
  // The read buffer is an ordinary vector that doesn't wipe itself. From here on it holds no data,
  // and only the copy in bytes may be used.
  secure_wipe(read->data(), read->size());
  // Only the protected form is taken. An older version wrote the same JSON unprotected; taking it
  // would let anyone who can write the data folder plant device credentials.
  auto plaintext = dpapi_unprotect(bytes.span());
  if (!plaintext) return fail(Error(kDeviceCredentialsUnusable));
  auto store = read_local_device_store_json(as_text(*plaintext));
  if (!store) return fail(Error(kDeviceCredentialsUnusable));
  return store;
}

Status DeviceStore::save_local_device_store(const LocalDeviceStore& store) const {
  auto path = remote_unlock_devices_path();
  if (!path) return fail(path.error());
  const WipedString text = write_local_device_store_json(store);
  return write_device_secure_blob(*path, text_bytes({text.data(), text.size()}));
}

Result<std::optional<LocalDeviceCredential>> DeviceStore::find_local_device_credential(
    std::string_view vault_id) const {
  auto store = load_local_device_store();
  if (!store) return fail(store.error());
  auto it = store->devices.find(std::string(vault_id));
  if (it == store->devices.end()) return std::optional<LocalDeviceCredential>();
  // Moves the one credential out; the others go with the local store, whose SecretString members
  // wipe their keys.
  return std::optional<LocalDeviceCredential>(std::move(it->second));
}

// Folds a failed load and an unknown vault into the same empty answer, for callers that can go on
// without a credential. Use find_local_device_credential where the difference matters.
std::optional<LocalDeviceCredential> DeviceStore::try_local_device_credential(std::string_view vault_id) const {
  auto found = find_local_device_credential(vault_id);
  if (!found) return std::nullopt;
  return std::move(*found);
}

Status DeviceStore::upsert_local_device_credential(std::string_view vault_id, LocalDeviceCredential credential) const {
  auto store = load_local_device_store();
  // Stops when the existing file can't be opened. Going on with an empty store would replace the
  // credentials of every other vault with this single one.
  if (!store) return fail(store.error());
  store->devices.insert_or_assign(std::string(vault_id), std::move(credential));
  return save_local_device_store(*store);
}

Status DeviceStore::remove_local_device_credential(std::string_view vault_id) const {
  auto store = load_local_device_store();
  if (!store) return fail(store.error());
  const bool removed = store->devices.erase(std::string(vault_id)) != 0;  // the SecretString wipes the private key
  // Must come before the previous copy is removed, because this save is what creates it: the
  // version being replaced, with the key still inside, is kept beside the file.
  if (auto st = save_local_device_store(*store); !st) return st;
  // When the vault had no entry, the version just replaced didn't hold its key either, so the kept
  // copy can stay.
  if (!removed) return ok();
  // The replaced version kept beside the file still holds the removed key: it goes too.
  auto path = remote_unlock_devices_path();
  if (!path) return fail(path.error());
  return remove_device_secure_blob(platform::previous_path_for(path->string(), kRemoteUnlockDevicesFileName));
}

}  // namespace tessaryn::vault
