#pragma once
// Start-up carry-over of what older versions kept elsewhere: the web view's local storage, vault
// files, and the device credentials file. Everything is copied, never moved, and nothing that
// already exists at its new place is overwritten. Copies go through a temporary sibling that is
// renamed into place, so an interrupted copy never looks finished and the next start redoes it.
//
// Old places, with L and R the XDG data and config homes (DataLocations::local_root and
// roaming_root) and D the data folder:
//   L/com.tessaryn.vault/EBWebView/Default/Local Storage -> D/webview/EBWebView/Default/Local Storage
//   L/Tessaryn/vaults/*.enc                               -> D/vaults/legacy-local
//   R/com.tessaryn.vault/remote-unlock-devices.json       -> D/config/remote-unlock-devices.json
//   R/com.tessaryn.vault/*.enc                            -> D/vaults/legacy-roaming
// then D/webview, D/config, D/vaults and D/workdb are created.
#include <filesystem>

#include "common/result.hpp"
#include "vault/store/device_store.hpp"
#include "vault/store/paths.hpp"

namespace tessaryn::vault {

// Runs the steps above in order; the first failure (a file-system error text, or the store's
// failure text when the credentials cannot be written) ends it. An unknown L or R skips its steps.
Status migrate_legacy_data(const DataLocations& at, const DeviceStore& store);

// Recursive copy into `target` (created with its ancestors). Symbolic links are skipped, and so
// are special files (sockets, pipes, devices), which cannot be copied as files; a file already
// in the target is replaced. The first failure ends it; what was copied stays.
Status copy_folder_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the regular *.enc files directly in `source` (any case of the extension; links and
// sub-folders ignored) to names that do not exist yet in `target`. A source that is missing or
// not a real folder is no failure.
Status copy_legacy_vault_files(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tessaryn::vault
