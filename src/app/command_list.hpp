#pragma once
// The front end's commands: every name the back end answers to, grouped by the subsystem that owns
// the body, and whether the command runs on the asynchronous runtime. A command is registered with
// the dispatcher by the wiring of its owner; a listed name without a registration is not found.
#include <array>
#include <optional>
#include <string_view>

namespace tessaryn::app {

enum class Execution { Sync, Async };

struct CatalogueEntry {
  std::string_view name;
  Execution execution;
};

inline constexpr std::size_t kCommandCount = 130;

extern const std::array<CatalogueEntry, kCommandCount> kCommandCatalogue;

// The catalogue entry of exactly this name (byte for byte), if any.
const CatalogueEntry* find_catalogued_command(std::string_view name);

}  // namespace tessaryn::app
