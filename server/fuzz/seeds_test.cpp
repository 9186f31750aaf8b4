// The request target's own checks over its committed seeds, in the ordinary test build: the
// target keeps building with the rest, and every seed (an accepted upload, a bound authenticator,
// a repeated key, a signed request) passes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "server/fuzz/fuzz_world.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(ServerRequestSeeds, EverySeedPassesTheTargetsChecks) {
  const std::filesystem::path seeds = std::filesystem::path(TESSARYN_SERVER_FUZZ_SEEDS);
  int ran = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), {}};
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
    ++ran;
  }
  EXPECT_GE(ran, 10);
}

// The seeds reach past the checks of the caller: the handlers judge their bodies.
TEST(ServerRequestSeeds, SeedsReachTheBodyReaders) {
  auto& world = tessaryn::server::fuzz::world();
  const std::pair<const char*, int> expected[] = {
      {"backup_upload", 200},           // accepted as it stands
      {"totp_bind", 200},               // the same authenticator bound again
      {"device_sync_credential", 200},  // issued to the code
      {"vault_upload", 409},            // its generation check fails: it read the body
      {"upload_repeated_keys", 400},
      {"remote_name_check", 200},
      {"remote_init", 200},          // registered: its share, secret and device read
      {"remote_challenge", 200},     // for the device the registration named
      {"remote_release", 403},       // the registered vault's proof checked, and refused
      {"remote_totp_replace", 200},  // both codes judged
  };
  for (const auto& [name, status] : expected) {
    std::ifstream in(std::filesystem::path(TESSARYN_SERVER_FUZZ_SEEDS) / name, std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), {}};
    const auto answer = world.answer(input);
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(answer->status, status) << name << ": " << answer->body;
  }
}

// The recovery seeds reach the steps' readers: the request secret and the codes hold, so what
// decides is the body and the request's state (put back between the methods).
TEST(ServerRequestSeeds, RecoverySeedsReachTheStepsReaders) {
  auto& world = tessaryn::server::fuzz::world();
  const auto run = [&](const char* name) {
    std::ifstream in(std::filesystem::path(TESSARYN_SERVER_FUZZ_SEEDS) / name, std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), {}};
    const auto answer = world.answer(input);
    EXPECT_TRUE(answer) << name;
    return answer ? std::make_pair(answer->status, answer->body) : std::make_pair(0, std::string());
  };
  world.reset_request();
  EXPECT_EQ(run("recovery_start_telegram").first, 200);
  EXPECT_EQ(run("recovery_code"), std::make_pair(403, std::string(R"({"error":"code_invalid"})")));
  world.reset_request();
  EXPECT_EQ(run("recovery_start_delayed").first, 200);
  EXPECT_EQ(run("recovery_finalize"), std::make_pair(423, std::string(R"({"error":"waiting_period"})")));
  // The binding's proof is judged (its challenge is none the world issued).
  EXPECT_EQ(run("recovery_chat"), std::make_pair(403, std::string(R"({"error":"verification_failed"})")));
}

// The world's set-up went through the handlers: its first upload is the vault's current file.
TEST(ServerRequestSeeds, TheWorldHoldsItsFirstFile) {
  auto& world = tessaryn::server::fuzz::world();
  auto vaults = world.store->list_vaults(tessaryn::server::fuzz::kAccount);
  ASSERT_TRUE(vaults) << vaults.error();
  ASSERT_EQ(vaults->size(), 1u);
  EXPECT_EQ((*vaults)[0].vault_id, tessaryn::server::fuzz::kVault);
}

}  // namespace
