// Any body through the one answer reader (json::read_answer) over each record the key service's
// callers ask for: a record, or exactly the caller's "invalid" text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/answer.hpp"
#include "remote/device_authorization.hpp"
#include "remote/key_service.hpp"
#include "remote/release.hpp"
#include "remote/service_checks.hpp"
#include "remote/vault_list.hpp"
#include "sync/server_answers.hpp"

using namespace tessaryn;
using namespace tessaryn::remote;

namespace {

constexpr std::string_view kInvalid = "answer_invalid";

template <typename T>
void read_as(std::string_view body) {
  auto record = json::read_answer<T>(body, kInvalid);
  if (!record && record.error() != kInvalid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  read_as<RemoteVaultNameStatus>(answer);
  read_as<RemoteUnlockHealthResponse>(answer);
  read_as<RemoteUnlockChallengeResponse>(answer);
  read_as<RemoteUnlockReleaseResponse>(answer);
  read_as<DeviceAuthorizationStatus>(answer);
  read_as<DeviceAuthorizationStatusEnvelope>(answer);
  read_as<StartEnvelope>(answer);
  read_as<RemoteVaultListEnvelope>(answer);
  read_as<sync::ServerSyncCredentialEnvelope>(answer);
  return 0;
}
