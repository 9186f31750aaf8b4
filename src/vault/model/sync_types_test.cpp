/*
 * Pins down the ordering of sync stamps, the way a tick advances them, and the exact JSON text of
 * the sync and device types. The stamp tests compare hand-built pairs, the tick tests share a
 * fixture whose clock moves only when told to, and the text tests compare whole strings, so a
 * renamed, reordered or added key fails them. Text is checked along two routes: the streaming
 * writer, which keeps declaration order, and json::to_value, whose dump sorts the keys.
 */
#include "vault/model/sync_types.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "vault/model/model_test_support.hpp"

namespace tessaryn::vault {
namespace {

using namespace std::chrono;

using testing::text_of;

// In each row, older must compare strictly less than newer; why names the failing row in the test
// output.
struct OrderCase {
  const char* why;
  HlcStamp older;
  HlcStamp newer;
};

TEST(HlcStamp, OrderDecidesStepByStep) {
  // Read as a signed number, this value would be -1 and sort below 1, so the "counter is unsigned"
  // row catches a signed comparison.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Later members often point the other way, so a wrong precedence shows up: in the first row 99 >
  // 1 and "z" > "a", yet 1000 < 2000 decides. "\x80" would be negative as a signed char and sort
  // before "z". The last row needs the length argument, because a plain "\0" literal would give an
  // empty string.
  const OrderCase cases[] = {
      {"wall time first, though the counter is larger", {1000, 99, "z"}, {2000, 1, "a"}},
      {"wall time is signed: negative before the zero stamp", {-1, 0, ""}, {0, 0, ""}},
      {"equal wall time: larger counter is newer", {5, 1, "b"}, {5, 2, "a"}},
      {"counter is unsigned", {5, 1, ""}, {5, kMax, ""}},
      {"first differing byte decides", {5, 1, "ab"}, {5, 1, "b"}},
      {"bytes compare as unsigned", {5, 1, "z"}, {5, 1, "\x80"}},
      {"a prefix is the smaller", {5, 1, "a"}, {5, 1, "ab"}},
      {"empty is a prefix of everything", {5, 1, ""}, {5, 1, std::string("\0", 1)}},
  };
  // Both directions and both spellings are checked, so the operators cannot drift apart from
  // compare_stamps.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_LT(compare_stamps(c.older, c.newer), 0);
    EXPECT_GT(compare_stamps(c.newer, c.older), 0);
    EXPECT_TRUE(c.older < c.newer);
    EXPECT_FALSE(c.newer < c.older);
    EXPECT_NE(c.older, c.newer);
  }
  // A negative time and a byte above 0x7f must still compare equal to themselves.
  const HlcStamp same{-7, 3, "dev\xff"};
  EXPECT_EQ(compare_stamps(same, HlcStamp{-7, 3, "dev\xff"}), 0);
  EXPECT_TRUE((same <=> HlcStamp{-7, 3, "dev\xff"}) == 0);
  EXPECT_EQ(compare_stamps(HlcStamp{}, HlcStamp{}), 0);
}

// GoogleTest builds a new fixture for each test, so every test starts with default metadata and
// the clock at 999 µs past millisecond 1'700'000'000'123.
class HlcTick : public ::testing::Test {
 protected:
  FixedClock clock{system_clock::time_point(microseconds(1'700'000'000'123'999))};
  SyncMetadata metadata;
};

TEST_F(HlcTick, CountsUpAndStampsWholeMillisecondsOfTheClock) {
  // The counter is raised before it is stamped: 41 in the metadata gives 42 in the stamp, and 42
  // is stored back for the next tick.
  metadata.logical_counter = 41;
  const HlcStamp stamp = hlc_tick(metadata, "replica-1", clock);
  EXPECT_EQ(stamp, (HlcStamp{1'700'000'000'123, 42, "replica-1"}));  // the 999 µs are dropped
  EXPECT_EQ(metadata.logical_counter, 42u);

  clock.advance(microseconds(500));  // same millisecond: only the counter tells them apart
  const HlcStamp next = hlc_tick(metadata, "replica-1", clock);
  // 123'999 µs plus 500 µs is 124'499 µs, which cuts down to millisecond 124.
  EXPECT_EQ(next.wall_time_ms, 1'700'000'000'124);
  EXPECT_EQ(next.counter, 43u);
}

// At the maximum the counter stays put. Wrapping to 0 would make the next stamp of the same
// millisecond sort before all earlier ones.
TEST_F(HlcTick, SaturatesTheCounter) {
  metadata.logical_counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(hlc_tick(metadata, "d", clock).counter, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(metadata.logical_counter, std::numeric_limits<std::uint64_t>::max());
}

// The two members are treated differently: the tick sets schema_version to 1 from 0 and from 7
// alike, while security_epoch changes only from 0 to 1 and a 7 is kept.
TEST_F(HlcTick, RaisesSchemaAndLiftsOnlyAZeroEpoch) {
  metadata.schema_version = 0;
  metadata.security_epoch = 0;
  hlc_tick(metadata, "d", clock);
  EXPECT_EQ(metadata.schema_version, 1u);
  EXPECT_EQ(metadata.security_epoch, 1u);

  metadata.schema_version = 7;
  metadata.security_epoch = 7;
  hlc_tick(metadata, "d", clock);
  EXPECT_EQ(metadata.schema_version, 1u);
  EXPECT_EQ(metadata.security_epoch, 7u);
}

// Wall time is compared before the counter, so after an hour's step back the later stamp sorts as
// older despite its larger counter. Callers cannot take tick order for stamp order.
TEST_F(HlcTick, AClockSetBackIsNotCorrected) {
  const HlcStamp before = hlc_tick(metadata, "d", clock);
  clock.advance(-hours(1));
  const HlcStamp after = hlc_tick(metadata, "d", clock);
  EXPECT_GT(after.counter, before.counter);
  EXPECT_LT(after, before);
  EXPECT_EQ(before.wall_time_ms - after.wall_time_ms, 3'600'000);
}

TEST(SyncMetadata, NormalisationRaisesOnlyZeros) {
  // Default metadata already holds 1 in both members, so the zeros have to be set by hand.
  SyncMetadata zero;
  zero.schema_version = 0;
  zero.security_epoch = 0;
  normalize_sync_metadata(zero);
  EXPECT_EQ(zero.schema_version, 1u);
  EXPECT_EQ(zero.security_epoch, 1u);

  SyncMetadata later;
  // Here a schema version above 1 survives, whereas hlc_tick puts it back to 1.
  later.schema_version = 3;
  later.security_epoch = 9;
  normalize_sync_metadata(later);
  EXPECT_EQ(later.schema_version, 3u);
  EXPECT_EQ(later.security_epoch, 9u);
}

TEST(SyncMetadata, TextForm) {
  EXPECT_EQ(text_of(SyncMetadata{}),
            R"({"schema_version":1,"security_epoch":1,"security_operation_id":"","logical_counter":0,)"
            R"("field_versions":{},"tombstones":{}})");

  SyncMetadata metadata;
  metadata.security_epoch = 2;
  metadata.security_operation_id = "rekey-00ff";
  metadata.logical_counter = 7;
  // "~1" is the JSON Pointer escape for a slash, so the middle segment stands for "c/d". The key
  // must come out still escaped.
  metadata.field_versions["/categories/c~1d/name"] = HlcStamp{-1500, 6, "dev"};
  metadata.tombstones["/record_entities/r1"] = HlcStamp{1714550400000, 7, ""};
  EXPECT_EQ(text_of(metadata),
            R"({"schema_version":1,"security_epoch":2,"security_operation_id":"rekey-00ff","logical_counter":7,)"
            R"("field_versions":{"/categories/c~1d/name":{"wall_time_ms":-1500,"counter":6,"device_id":"dev"}},)"
            R"("tombstones":{"/record_entities/r1":{"wall_time_ms":1714550400000,"counter":7,"device_id":""}}})");

  // nlohmann::json keeps object keys sorted, so the same content appears in alphabetical order,
  // inside the nested stamps too.
  const nlohmann::json value = json::to_value(metadata);
  EXPECT_EQ(value.dump(),
            R"({"field_versions":{"/categories/c~1d/name":{"counter":6,"device_id":"dev","wall_time_ms":-1500}},)"
            R"("logical_counter":7,"schema_version":1,"security_epoch":2,"security_operation_id":"rekey-00ff",)"
            R"("tombstones":{"/record_entities/r1":{"counter":7,"device_id":"","wall_time_ms":1714550400000}}})");
}

TEST(SyncSettings, DefaultsAreWrittenInFullAndSyncTokenNever) {
  constexpr std::string_view kDefaultServerSync =
      R"({"enabled":false,"automatic":false,"server_url":"","backup_upload_token":"","device_sync_token":"",)"
      R"("account_id":"","vault_id":"","totp_bound":false,"remote_version":"","remote_hash":"","last_sync_at":"",)"
      R"("last_sync_hash":"","status":"not_configured"})";
  EXPECT_EQ(text_of(ServerSyncSettings{}), kDefaultServerSync);

  ServerSyncSettings with_old_token;
  // Setting the token must leave the text identical to that of default settings.
  with_old_token.sync_token = "old-token";
  EXPECT_EQ(text_of(with_old_token), kDefaultServerSync);
  EXPECT_FALSE(json::to_value(with_old_token).contains("sync_token"));
  // Fourteen fields are in the table and one is never written, which leaves 13 keys.
  EXPECT_EQ(json::to_value(with_old_token).size(), 13u);

  EXPECT_EQ(text_of(RemoteUnlockSettings{}),
            R"({"enabled":false,"server_url":"","account_id":"","vault_id":"","device_binding_required":false,)"
            R"("device_id":"","device_name":"","device_public_key":"","server_share_version":0,)"
            R"("status":"not_configured","bound_at":"","last_verified_at":""})");

  RemoteUnlockSettings sealed;
  sealed.enabled = true;
  // This is 2^32 - 1; passed through a signed 32-bit integer it would be written as -1.
  sealed.server_share_version = 4294967295u;
  sealed.status = remote_unlock_status::sealed;
  EXPECT_EQ(json::to_value(sealed).dump(),
            R"({"account_id":"","bound_at":"","device_binding_required":false,"device_id":"","device_name":"",)"
            R"("device_public_key":"","enabled":true,"last_verified_at":"","server_share_version":4294967295,)"
            R"("server_url":"","status":"sealed","vault_id":""})");
}

TEST(SyncSettings, SyncTokenIsTheFourthFieldAndTheOnlyOneNeverWritten) {
  // Walks the field table itself rather than any output, since a field that is never written
  // leaves no trace in the text.
  std::vector<std::string_view> keys, never;
  json::for_each_field<ServerSyncSettings>([&](const auto& f) {
    keys.push_back(f.key);
    if (f.emit == json::Emit::Never) never.push_back(f.key);
  });
  // An assertion that stops the test, because keys[3] below would read past the end of a shorter
  // list.
  ASSERT_EQ(keys.size(), 14u);
  EXPECT_EQ(keys[3], "sync_token");
  EXPECT_EQ(never, std::vector<std::string_view>{"sync_token"});
}

TEST(DeviceIdentity, WrittenAsObjectOrNullUnderTheCallersKey) {
  json::JsonOut out;
  out.begin_object();
  out.key("vault_id");
  out.string("v");
  // The helper writes key and value into an object the caller has opened and will close; the
  // separating comma and the escaped quotes must come out right after an earlier member.
  write_device_identity_json(out, "device", DeviceIdentity{"d1", "Desk \"A\"", "pk"});
  out.end_object();
  EXPECT_EQ(out.str(),
            R"({"vault_id":"v","device":{"device_id":"d1","device_name":"Desk \"A\"","device_public_key":"pk"}})");

  json::JsonOut none;
  none.begin_object();
  // Without an identity the key is still written, with null as its value.
  write_device_identity_json(none, "recovery_device", std::nullopt);
  none.end_object();
  EXPECT_EQ(none.str(), R"({"recovery_device":null})");
}

}  // namespace
}  // namespace tessaryn::vault
