#pragma once
// The bodies of the commands that create, open, close and save the vault, and of the two
// user-presence checks. They know nothing of the command layer: the app reads the arguments,
// calls these and writes the answers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "platform/user_presence.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kCreateVaultFailed = "创建保险库失败";
inline constexpr std::string_view kUnlockFailed = "密码错误或保险库损坏";
inline constexpr std::string_view kRemoteRestoreDeviceNotAuthorized = "remote_restore_device_not_authorized";

// A vault path holding U+0000 is refused by each of these with its own failure text (the
// existence check answers false).
// Writes a new vault file and leaves the vault locked; never over an existing file.
Status create_vault(const SecretString& password, std::string_view vault_path, const StoreContext& ctx);
// Opens the vault into the session and answers its view; every failure but the device
// revocation and an unsynced remote-ephemeral session in the way answers "密码错误或保险库损坏".
Result<WipedString> unlock_vault(VaultState& state, const SecretString& password, std::string_view vault_path,
                                 const StoreContext& ctx);
bool vault_exists(std::string_view vault_path, const StoreContext& ctx);
// The clean-up every way of opening a vault file runs once the session holds it: the temporary
// files that writes stopped between creating and renaming them left behind (of the vault file,
// its ".previous", its anchor, its device-store entries and its backups), and the work copies of
// background syncs that no longer run. A write of ours running meanwhile at worst fails with its
// target intact. Then the sync state learns that the file was opened (vault_file_opened). Nothing
// for a memory-only session.
void remove_interrupted_writes(const VaultSession& session, const StoreContext& ctx);
// A locked fast-forward installs a server copy it cannot decrypt, keeping the file it replaced as
// ".previous" (while its own install has not been opened yet, the last file this device opened).
// When the installed file does not open, is such an install that no unlock has opened (its
// digest `installed_digest`; locked_install_replaced), and ".previous" is byte for byte the file
// that run replaced and opens with `open` (the same key: the password, or the password and the
// released share), with the same key header and vault id and a lower generation, the key was
// right and the download bad (relabelled or altered): the replaced file goes back in place under
// its own anchor, `installed` becomes its envelope, the sync state learns the download was
// refused, and the opened vault is answered. Otherwise nothing moves (neither file nor anchor)
// and the failure stands: kRefusedDamagedFile when ".previous" would have opened with that key
// (so the key was right and the file is damaged), else kVaultFileNotOpened. Every way of opening
// a vault file with its key calls this when the file does not open.
inline constexpr std::string_view kVaultFileNotOpened = "vault_open_failed";
using VaultOpener = std::function<std::optional<OpenedVault>(const VaultFile& envelope)>;
Result<OpenedVault> put_back_replaced_file(const std::string& path, VaultFile& installed,
                                           std::string_view installed_digest, const VaultOpener& open,
                                           const StoreContext& ctx);
// A file a locked fast-forward installed can also open and still not be a later version of the
// one it replaced: the service keeps whichever upload lands last, so another device's upload may
// have replaced this device's own unseen. When the opened file (`installed`, its digest, `opened`)
// is one such a run installed that no unlock has opened yet, ".previous" is the file that run
// replaced, and it opens with the same vault key but the download does not descend from it
// (descends_from over their sync metadata), the replaced file goes back in place as above and
// `opened` becomes its document: the unlocked sync that follows meets the download as the sibling
// it is and merges it. Answers whether it did. Every way of opening a vault file with its key
// calls this when the file opens.
bool put_back_file_beside_download(const std::string& path, VaultFile& installed, std::string_view installed_digest,
                                   OpenedVault& opened, const StoreContext& ctx);
// For a first-generation file at `path`: kRefusedFirstGenerationFile when this device has
// written a vault there in the current format (before the file is decrypted: `document` none), or
// the vault its decrypted `document` names (before anything of it goes further: its migration
// writes files). A first-generation file has no vault id outside its encrypted document, hence the
// two steps. Nothing for any other file.
Status refuse_first_generation_put_back(const std::string& path, const VaultFile& envelope,
                                        std::optional<std::string_view> document, const StoreContext& ctx);
// Every way of opening a vault file holds it from before reading it until its session is in
// place, so a locked fast-forward never replaces a file an unlock is opening (and one running
// makes the unlock answer kVaultFileBeingSynced).
Result<std::shared_ptr<void>> hold_vault_file(const std::string& vault_path, const StoreContext& ctx);
Status save_vault(VaultState& state, const StoreContext& ctx);
// Both drop the vault through drop_vault_session (what the features keep for the session goes too).
Status lock_vault(VaultState& state);
// lock_vault for a command that holds the session lock and ends the session itself.
Status lock_held_vault(VaultState& state, std::optional<VaultSession>& slot);
// Answers whether the application lock now hides the session (else the session is gone).
Result<bool> lock_vault_session(VaultState& state);

// Windows Hello does not exist here: availability is "device_not_present", a verification
// "windows_hello_unavailable".
inline constexpr std::string_view kHelloDeviceNotPresent = "device_not_present";
inline constexpr std::string_view kHelloUnavailable = "windows_hello_unavailable";
Result<std::string> windows_hello_check();
Status verify_windows_hello();
// Hello first when it is available (it never is here), then the user-presence check.
Status confirm_with_windows_security(platform::UserPresence& presence);

}  // namespace tessaryn::vault
