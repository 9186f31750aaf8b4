// The update download against curl: a 100 MiB signed release from the loopback fake over HTTPS,
// streamed to disk, its digest checked and both signatures of the pair verified, against
// `curl -o` of the same file from the same server. The best of several runs of each, the two
// taking turns and which goes first alternating, so neither is always the colder one.
//   RATIO update_download_vs_curl   (goal: below 1.3)
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "fakes/fake_services.hpp"
#include "timing_support.hpp"
#include "update/download.hpp"
#include "release/signature.hpp"

namespace {

using namespace tessaryn;
namespace fs = std::filesystem;
constexpr const char* kBench = "bench_update";
constexpr int kPairs = 9;
constexpr const char* kRoute = "/updates/downloads/Tessaryn_latest_x64_portable.run";

std::vector<std::uint8_t> signed_member(std::size_t size, std::uint8_t seed_byte, std::span<const std::uint8_t> seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed_byte * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  auto trailer = update::make_trailer(bytes, "9.0.0", seed);
  if (!trailer) timing::die_in(kBench, "sign", trailer.error());
  bytes.insert(bytes.end(), trailer->begin(), trailer->end());
  return bytes;
}

}  // namespace

int main() {
  std::vector<std::uint8_t> seed(32, 0x5A);
  const auto key = ed25519_public_key_from_seed(seed);
  const auto release =
      update::pack_release(signed_member(50u << 20, 1, seed), signed_member(50u << 20, 2, seed), "9.0.0", seed);
  if (!key || !release) timing::die_in(kBench, "pack", "");
  std::string digest = hex_encode(sha256(*release));

  std::string pattern = (fs::temp_directory_path() / "tessaryn-bench-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) timing::die_in(kBench, "mkdtemp", pattern);
  const fs::path root = pattern;
  fs::create_directories(root / "TessarynData");

  fakes::FakeServices fakes(fakes::FakeServices::Scheme::https);
  fakes.script("GET", kRoute, fakes::FakeAnswer{200, std::string(release->begin(), release->end()), "application/octet-stream"},
               2 * kPairs);
  const std::map<std::string, std::string> settings = fakes.environment();

  update::UpdateDownloadContext ctx;
  ctx.env = [settings](const char* name) -> std::optional<std::string> {
    const auto found = settings.find(name);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  };
  // Named here, not through TESSARYN_CA_FILE, which a build without the tests' hooks ignores.
  ctx.client.ca_file = fakes.ca_file();
  ctx.key = *key;
  ctx.current_version = "0.1.85";
  ctx.running_program = [root] { return root / "tessaryn-desktop"; };
  ctx.data_dir = [root] { return root / "TessarynData"; };
  ctx.launch = [](const platform::LaunchRequest&) { return platform::launch({{"/bin/true"}, {}}); };
  ctx.quit_delay = std::chrono::milliseconds(0);

  const std::string url = fakes.origin() + kRoute;
  const std::string command = "curl -sS --fail --cacert '" + fakes.ca_file() + "' -o '" + (root / "curl.out").string() +
                              "' '" + url + "'";
  const auto ours_ms = [&] {
    Result<update::DownloadedRelease> done;
    const double ms = timing::ms_of([&] { done = update::download_tessaryn_update(url, digest, ctx); });
    if (!done) timing::die_in(kBench, "download", done.error());
    return ms;
  };
  const auto curl_ms = [&] {
    int status = 0;
    const double ms = timing::ms_of([&] { status = std::system(command.c_str()); });
    if (status != 0) timing::die_in(kBench, "curl", command);
    return ms;
  };
  double ours = 1e300, curl = 1e300;
  for (int i = 0; i < kPairs; ++i) {
    if (i % 2 == 0) {
      ours = std::min(ours, ours_ms());
      curl = std::min(curl, curl_ms());
    } else {
      curl = std::min(curl, curl_ms());
      ours = std::min(ours, ours_ms());
    }
  }

  std::printf("BENCH update_download_100MiB %.1f ms\n", ours);
  std::printf("BENCH curl_download_100MiB %.1f ms\n", curl);
  std::printf("RATIO update_download_vs_curl %.3f\n", ours / curl);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
