// The shelf's manifest reader (scripts/fuzz): any text as the manifest. What it accepts names
// only plain shelf names and writes back to a text that reads as the same manifest.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/updates/shelf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryn::server::updates;
  auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (const auto* file : {&manifest->release, &manifest->extension})
    if (*file && !shelf_name((*file)->name)) std::abort();
  auto again = parse_manifest(manifest_text(*manifest));
  if (!again || manifest_text(*again) != manifest_text(*manifest)) std::abort();
  return 0;
}
