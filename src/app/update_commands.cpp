/*
 * Connects the self-update functions to the command registry. Empty progress and quit callbacks
 * are first pointed at the application's events and quit, then the context moves into one shared
 * const object for the handlers that need it. Failures are passed on with the error they came
 * with.
 */
#include "app/update_commands.hpp"

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app/extension_download.hpp"
#include "common/device.hpp"
#include "update/installer.hpp"

namespace tessaryn::app {

void register_update_commands(App& app, UpdateCommandsContext ctx) {
  // A callback the caller has set is kept. The default holds a pointer into `app`, so `app` has to
  // outlive the registered commands.
  if (!ctx.download.progress)
    ctx.download.progress = [events = &app.events](const update::DownloadProgress& progress) {
      events->emit(update::kProgressEvent, json::to_json_text(progress));
    };
  if (!ctx.download.quit)
    ctx.download.quit = [quit = &app.quit] {
      if (!quit->request()) ::kill(::getpid(), SIGTERM);
    };
  // This has to follow both defaults: the move empties ctx, and the shared copy is const. The
  // handlers' shared_ptr copies keep it alive after this function returns.
  auto shared = std::make_shared<const UpdateCommandsContext>(std::move(ctx));
  CommandRegistry& commands = app.commands;
  commands.add_sync("tessaryn_current_version", [] { return std::string(program_version()); });
  commands.add_sync("tessaryn_distribution_channel",
                    [shared] { return std::string(update::distribution_channel(shared->download)); });
  commands.add_sync("check_tessaryn_version", [shared]() -> Result<JsonText> {
    Result<update::TessarynVersionInfo> info = update::check_tessaryn_version(shared->version);
    if (!info) return fail(info.error());
    return JsonText{json::to_json_text(*info)};
  });
  commands.add_sync("download_tessaryn_update", params(arg<std::string>("downloadUrl"), arg<std::string>("expectedSha256")),
                    [shared](const std::string& url, const std::string& sha256) -> Result<JsonText> {
                      Result<update::DownloadedRelease> done = update::download_tessaryn_update(url, sha256, shared->download);
                      if (!done) return fail(done.error());
                      return JsonText{json::to_json_text(DownloadedFile{done->path, done->file_name, done->size_bytes, done->sha256})};
                    });
  // An unset data_dir is passed on as an empty path, because calling an empty std::function would
  // throw.
  commands.add_sync("take_tessaryn_update_status", [shared] {
    return update::take_tessaryn_update_status(shared->download.data_dir ? shared->download.data_dir()
                                                                           : std::filesystem::path());
  });
}

}  // namespace tessaryn::app
