#pragma once
// The server's own handlers behind the fakes' listener: a recorded request is matched against a
// route table by template and answered by the handler, on the fakes' clock.
#include <cstdint>
#include <optional>
#include <vector>

#include "fakes/fake_services.hpp"
#include "server/core/exchange.hpp"
#include "server/store/store.hpp"

namespace tessaryn::fakes {

// A clock standing at one moment: the fake clock's time a request arrived.
class MomentClock final : public Clock {
 public:
  explicit MomentClock(std::int64_t ms) : ms_(ms) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_));
  }

 private:
  std::int64_t ms_;
};

// The answer of the route matching the request's method and path, or nothing when none does.
std::optional<FakeAnswer> serve_route(const std::vector<server::Route>& routes, const RecordedRequest& request,
                                      server::Store& store, std::int64_t now_ms);

// One write transaction over the store for seeding; throws std::runtime_error when it fails.
void seed_store(server::Store& store, const std::function<Status(server::Transaction&)>& work);

// The fakes' server key: fixed, since the fakes' store lives only as long as they do.
const SecretBytes& fake_server_key();

}  // namespace tessaryn::fakes
