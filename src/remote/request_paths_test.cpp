// Request ids from the page and from the key service travel as one path segment: whatever an id
// holds, the decision, the status and the recovery steps reach only their own resource.
#include <gtest/gtest.h>

#include <functional>

#include "remote/device_approval.hpp"
#include "remote/device_authorization.hpp"
#include "remote/device_recovery.hpp"
#include "common/utf8.hpp"
#include "remote/remote_test_support.hpp"

namespace tessaryn::remote {
namespace {

using testing::JoiningDeviceWorld;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The segment as the service reads it, or nullopt when it is not one well-formed segment.
std::optional<std::string> decoded_segment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '/' || c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= segment.size() || hex_digit(segment[i + 1]) < 0 || hex_digit(segment[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hex_digit(segment[i + 1]) * 16 + hex_digit(segment[i + 2])));
    i += 2;
  }
  return out;
}

// Whether `path` is `prefix` + one segment naming `id` + `ending`.
bool names_request(std::string_view path, std::string_view prefix, std::string_view id, std::string_view ending) {
  if (!path.starts_with(prefix) || !path.ends_with(ending) || path.size() < prefix.size() + ending.size()) return false;
  const std::string_view segment = path.substr(prefix.size(), path.size() - prefix.size() - ending.size());
  return decoded_segment(segment) == std::string(id);
}

struct Operation {
  const char* name;
  // Runs the operation for a request id; its failure text, or "" when it succeeded.
  std::function<std::string(JoiningDeviceWorld&, const std::string& id)> run;
  // The id as it goes out (the decision trims what the page sent; stored ids go as stored).
  bool trims = false;
  const char* prefix;
  const char* ending;
  // A request the operation makes besides the one that names the id.
  const char* also = nullptr;
};

std::string error_of(const Status& st) { return st ? std::string() : st.error(); }
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

TEST(HostileRequestIds, EveryIdStaysInItsOneSegmentOrSendsNothing) {
  const std::string api(testing::kKeyApi);
  const std::string vault_resources = api + "/v1/device-authorization/vaults/acct-1/v-1/";
  const std::string request_resources = api + "/v1/device-authorization/requests/";
  std::string long_id;
  while (long_id.size() < 10 * 1024) long_id += "../";
  const std::vector<std::string> ids = {
      ".", "..", "...", "../x", "a/b", "%2f", std::string("a\0b", 3), " spaced id ", "x/../../status", long_id,
  };
  const auto dots_only = [](std::string_view id) { return id.find_first_not_of('.') == std::string_view::npos; };

  const Operation operations[] = {
      {"decision",
       [](JoiningDeviceWorld& t, const std::string& id) {
         return error_of(decide_device_authorization(t.w.state, *t.w.ctx, t.keys, id, "approve", "12"));
       },
       true, "requests/", "/decision", "challenge"},
      {"status",
       [](JoiningDeviceWorld& t, const std::string&) {
         return error_of(device_authorization_status(*t.requester.ctx, t.keys, "v-1"));
       },
       false, "", "/status"},
      {"lost-device",
       [](JoiningDeviceWorld& t, const std::string&) {
         return error_of(start_lost_device_recovery(*t.requester.ctx, t.keys, "v-1", "telegram", "123456"));
       },
       false, "", "/lost-device"},
      {"telegram",
       [](JoiningDeviceWorld& t, const std::string&) {
         return error_of(verify_device_recovery_telegram(*t.requester.ctx, t.keys, "v-1", "123456"));
       },
       false, "", "/telegram/verify"},
      {"finalize",
       [](JoiningDeviceWorld& t, const std::string&) {
         return error_of(finalize_delayed_device_recovery(*t.requester.ctx, t.keys, "v-1", "123456"));
       },
       false, "", "/delayed/finalize"},
  };

  JoiningDeviceWorld t;
  for (const Operation& op : operations) {
    for (const std::string& id : ids) {
      SCOPED_TRACE(std::string(op.name) + " " + id.substr(0, 20));
      testing::save_test_pending(t.requester_devices(), id, "secret");
      const std::size_t before = t.fakes.requests().size();
      const std::string failure = op.run(t, id);
      const std::string sent_id(op.trims ? std::string(trim_white_space(id)) : id);
      const std::vector<fakes::RecordedRequest> all = t.fakes.requests();
      const std::vector<fakes::RecordedRequest> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      EXPECT_NE(failure, "") << "no hostile id is a request the service knows";
      if (dots_only(sent_id)) {
        EXPECT_EQ(failure, kDeviceRequestNotFound);
        EXPECT_TRUE(sent.empty()) << sent.front().path;
        continue;
      }
      const std::string prefix = (op.trims ? vault_resources : request_resources) + op.prefix;
      bool named = false;
      for (const fakes::RecordedRequest& r : sent) {
        if (op.also && r.path == vault_resources + op.also) continue;
        EXPECT_TRUE(names_request(r.path, prefix, sent_id, op.ending)) << r.path.substr(0, 200);
        named = true;
      }
      // The long id may be refused by the service's server before it logs anything.
      if (id != long_id) EXPECT_TRUE(named);
    }
  }
  EXPECT_TRUE(t.operations("decision").empty());
  EXPECT_TRUE(testing::key_requests_to(t.fakes, "/v1/device-authorization/status").empty());
  EXPECT_TRUE(testing::key_requests_to(t.fakes, "/v1/device-authorization/lost-device").empty());
}

}  // namespace
}  // namespace tessaryn::remote
