#pragma once
// The version document the update host publishes and the program reads: one definition, so the
// server writes exactly what the program's reader is tested against.
#include <string>

#include "json/schema.hpp"

namespace tessaryn::update {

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
