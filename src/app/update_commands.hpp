#pragma once
// The self-update's commands: the version and channel, the version check, the download and
// hand-over to the installer, and the outcome of the last update (answered once).
#include <functional>
#include <memory>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "update/download.hpp"
#include "update/version.hpp"

namespace tessaryn::app {

struct UpdateCommandsContext {
  update::VersionCheckContext version;
  // Its `progress` and `quit` are the application's (register_update_commands fills them when
  // they are empty).
  update::UpdateDownloadContext download = update::program_download_context();
};

// Registers tessaryn_current_version, tessaryn_distribution_channel, check_tessaryn_version,
// download_tessaryn_update and take_tessaryn_update_status. The download's progress goes to
// `app.events`, its quit to `app.quit`; a process without a shell to ask is ended by SIGTERM,
// the quit signal the headless application ends on with exit code 0.
void register_update_commands(App& app, UpdateCommandsContext ctx = {});

}  // namespace tessaryn::app
