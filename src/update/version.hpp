#pragma once
// What the front end needs to decide about an update: the running version, the distribution
// channel and the version document the maker publishes (on the key service, the sync service as
// the fallback). Versions are compared by the front end, and again by the download and the
// installer against the signed version.
#include <chrono>
#include <string>
#include <string_view>

#include "common/device.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "release/version_document.hpp"

namespace tessaryn::update {

// The channels a copy can come through. A packaged build answers the store channel: the
// distribution's package system delivers its updates. A portable install (the program beside its
// `TessarynData`) replaces itself. Any other copy, such as one started from a build folder, can
// do neither, and says so before any download.
inline constexpr std::string_view kStoreChannel = "microsoft-store";
inline constexpr std::string_view kPortableChannel = "portable";
inline constexpr std::string_view kUnmanagedChannel = "unmanaged";

struct VersionCheckContext {
  // TESSARYN_KEY_SERVICE_URL, TESSARYN_SYNC_URL, TESSARYN_CA_FILE.
  EnvLookup env = process_environment;
  // 30 s for each wait; tests shorten them.
  http::ClientOptions client;
};

// GET {key service}/version, then {sync service}/version; the first document answers. When both
// fail, the second address's error: "version_server_unreachable: …", "version_server_unavailable:
// <status>" or "version_response_invalid: …".
Result<TessarynVersionInfo> check_tessaryn_version(const VersionCheckContext& ctx);

}  // namespace tessaryn::update
