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
#include "json/schema.hpp"

namespace tessaryn::update {

// The channels a copy can come through. A packaged build answers the store channel: the
// distribution's package system delivers its updates. A portable install (the program beside its
// `TessarynData`) replaces itself. Any other copy, such as one started from a build folder, can
// do neither, and says so before any download.
inline constexpr std::string_view kStoreChannel = "microsoft-store";
inline constexpr std::string_view kPortableChannel = "portable";
inline constexpr std::string_view kUnmanagedChannel = "unmanaged";

struct TessarynVersionInfo {
  std::string app;
  std::string platform;
  std::string latest_version;
  std::string min_supported_version;
  std::string download_url;
  std::string sha256;
  std::string release_notes_url;
  bool force_update = false;
  std::string message;
};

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

namespace tessaryn::json {

template <>
struct Schema<update::TessarynVersionInfo> {
  using T = update::TessarynVersionInfo;
  static constexpr std::string_view name = "TessarynVersionInfo";
  static constexpr auto fields = std::make_tuple(
      required("app", &T::app), required("platform", &T::platform), required("latest_version", &T::latest_version),
      required("min_supported_version", &T::min_supported_version), required("download_url", &T::download_url),
      required("sha256", &T::sha256), required("release_notes_url", &T::release_notes_url),
      required("force_update", &T::force_update), required("message", &T::message));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
