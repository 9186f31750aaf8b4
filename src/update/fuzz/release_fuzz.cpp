// Any file through the update signature check, with the file made four ways from the input: as
// it is; followed by a good trailer over it (so the pair index and the members' trailers are the
// input's); a release packed from two programs cut from the input (it verifies, its members
// where they were packed, unless a program is empty); and such a release with one byte changed (it never verifies). Every
// refusal is one of the check's three texts.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "release/signature.hpp"

using namespace tessaryn;
using namespace tessaryn::update;

namespace {

constexpr std::string_view kVersion = "2.0.1";

const std::array<std::uint8_t, kEd25519SeedBytes>& seed() {
  static const auto bytes = [] {
    std::array<std::uint8_t, kEd25519SeedBytes> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return s;
  }();
  return bytes;
}

const std::string& file_path() {
  static const std::string path = [] {
    std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fuzz-update-XXXXXX");
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return dir + "/file";
  }();
  return path;
}

Result<SignedFile> verify(std::span<const std::uint8_t> bytes) {
  {
    std::ofstream out(file_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
  }
  static const auto key = ed25519_public_key_from_seed(seed());
  auto verified = verify_update_signature(file_path(), *key);
  if (!verified && verified.error() != kSignatureMissing && verified.error() != kSignatureForeign &&
      verified.error() != kSignatureUnverifiable)
    std::abort();
  return verified;
}

std::vector<std::uint8_t> signed_program(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> program(body.begin(), body.end());
  auto trailer = make_trailer(body, kVersion, seed());
  if (!trailer) std::abort();
  program.insert(program.end(), trailer->begin(), trailer->end());
  return program;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0] % 4;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (mode) {
    case 0:
      (void)verify(rest);
      break;
    case 1: {
      auto verified = verify(signed_program(rest));
      if (verified && verified->version != kVersion) std::abort();
      break;
    }
    default: {
      const std::size_t cut = rest.size() < 2 ? 0 : (rest[0] | (rest[1] << 8)) % rest.size();
      const auto program = signed_program(rest.subspan(0, cut));
      const auto desktop = signed_program(rest.subspan(cut));
      auto release = pack_release(program, desktop, kVersion, seed());
      if (!release) std::abort();
      if (mode == 2) {
        auto verified = verify(*release);
        // A program is more than its trailer: a release with an empty one is refused.
        if (cut == 0 || cut == rest.size()) {
          if (verified) std::abort();
          break;
        }
        if (!verified || verified->version != kVersion || !verified->members) std::abort();
        const auto& [first, second] = *verified->members;
        if (first.offset != 0 || first.size != program.size() || second.offset != program.size() ||
            second.size != desktop.size())
          std::abort();
      } else {
        const std::size_t at = (size * 31 + data[size - 1]) % release->size();
        (*release)[at] ^= static_cast<std::uint8_t>(1 + data[size - 1] % 255);
        if (verify(*release)) std::abort();
      }
    }
  }
  return 0;
}
