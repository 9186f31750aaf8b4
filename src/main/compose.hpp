#pragma once
// The composition root: the application core with every feature's commands registered and the
// store's hooks filled. The program and the test host both build through here, so they serve the
// same commands over the same wiring.
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/update_commands.hpp"
#include "browser_integration/native_host.hpp"
#include "platform/user_presence.hpp"

namespace tessaryn::composition {

struct ComposeOptions {
  // The check of the person at the keyboard; empty: the PAM check, which fails closed until the
  // shell provides its prompt.
  std::shared_ptr<platform::UserPresence> presence;
  // The browser-extension package digest to accept instead of the build's (the test host's);
  // never taken from the environment.
  std::optional<std::string> extension_package_digest;
  // Where the browser integration installs and registers; empty: the running program's.
  std::optional<browser_integration::IntegrationContext> integration;
  // The update commands' context instead of the program's (the tests').
  std::optional<app::UpdateCommandsContext> update;
  // The clock of the vault and its features instead of the system's (the test host's offset
  // clock, for devices whose clocks disagree); it must outlive the application.
  const Clock* clock = nullptr;
};

std::unique_ptr<app::App> compose_app(const ComposeOptions& options = {});

}  // namespace tessaryn::composition
