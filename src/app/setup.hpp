#pragma once
// The part of the set-up hook that needs no window: the data folder, its one-time hardening and
// the move of older data. The desktop shell runs it first in its set-up, then the browser
// registration refresh, the bridge thread, the window and the tray.
#include <filesystem>

#include "common/result.hpp"

namespace tessaryn::app {

// Creates the data folder (with its parents). Without the marker: harden, migrate, harden again,
// write the marker; with it: migrate only. Any failure ends the start and leaves the marker
// unwritten, so the next start repeats everything.
Status prepare_data_folder(const std::filesystem::path& data_dir);

}  // namespace tessaryn::app
