#pragma once
// The update tests' signed files, made with the key pair the build made for them, and a folder
// of their own.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/device.hpp"
#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/process_environment.hpp"
#include "release/signature.hpp"

namespace tessaryn::update::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using tessaryn::testing::read_file_text;
inline Bytes read_bytes(const fs::path& path) {
  const std::string text = read_file_text(path);
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  return Bytes(first, first + text.size());
}
inline void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  tessaryn::testing::write_file_text(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The upper-case hex SHA-256 a release listing gives.
inline std::string digest_of(const Bytes& bytes) {
  std::string text = hex_encode(sha256(bytes));
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The tests' signer: the seed and public key the build made into its folder.
struct TestSigner {
  Bytes seed = read_bytes(TESSARYN_TEST_SEED_FILE);
  Ed25519PublicKey key = *parse_update_key(read_file_text(TESSARYN_TEST_PUBLIC_KEY_FILE).substr(0, 64));

  Bytes sign(Bytes program, std::string_view version) const {
    auto trailer = make_trailer(program, version, seed);
    EXPECT_TRUE(trailer) << trailer.error();
    program.insert(program.end(), trailer->begin(), trailer->end());
    return program;
  }
  Bytes release(std::string_view version, const Bytes& first, const Bytes& second) const {
    auto packed = pack_release(sign(first, version), sign(second, version), version, seed);
    EXPECT_TRUE(packed) << packed.error();
    return *packed;
  }
};

// Settings looked up in `settings` only (the fakes' environment()).
inline EnvLookup env_of(std::map<std::string, std::string> settings) {
  return tessaryn::testing::settings_lookup(std::move(settings));
}

// Another signer, for files of a foreign key.
inline Bytes other_seed() { return Bytes(32, 0x42); }

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-update-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& entry : fs::recursive_directory_iterator(path_, ec))
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace tessaryn::update::testing
