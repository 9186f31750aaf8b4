#include "app/setup.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/data_dir.hpp"
#include "vault/store/device_store.hpp"
#include "vault/store/legacy_migration.hpp"
#include "vault/store/paths.hpp"

namespace tessaryn::app {

namespace {

// Older data (vault folders of earlier versions, the config folder, the device credentials file,
// the web view's storage) moves into the data folder being prepared.
Status migrate_into(const std::filesystem::path& data_dir) {
  vault::DataLocations at = vault::data_locations();
  at.data_dir = data_dir;
  const vault::DeviceStore store(data_dir);
  return vault::migrate_legacy_data(at, store);
}

}  // namespace

Status prepare_data_folder(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));

  // The folder itself on every start: a folder of someone else's (one beside the program of a
  // shared install, with the marker in it) is never taken. Only the pass over its tree is once.
  if (auto st = platform::check_data_directory(data_dir); !st) return st;
  if (platform::hardening_marker_present(data_dir)) return migrate_into(data_dir);

  if (auto st = platform::secure_data_directory(data_dir); !st) return st;
  if (auto st = migrate_into(data_dir); !st) return st;
  // Again, so that whatever the migration moved in is restricted as well.
  if (auto st = platform::secure_data_directory(data_dir); !st) return st;
  return platform::write_hardening_marker(data_dir);
}

}  // namespace tessaryn::app
