// Any body through the readers of the key service's answers, as the callers read them today
// (read_answer over each record the callers ask for): a record, or exactly the caller's
// "invalid" text. Thin on purpose: when the service readers become one, only these calls move.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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
void read_as(const http::Response& answer) {
  auto record = read_answer<T>(answer, kInvalid);
  if (!record && record.error() != kInvalid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::Response answer;
  answer.status = 200;
  answer.body.assign(reinterpret_cast<const char*>(data), size);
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
