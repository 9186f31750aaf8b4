// What no road of sync may do: lose a record either device committed, take a server copy that
// is not a newer version of this vault, or leave a vault the right password does not open.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device.hpp"
#include "sync/automatic_switch.hpp"
#include "sync/automatic_sync.hpp"
#include "sync/backups.hpp"
#include "sync/device_state.hpp"
#include "sync/install.hpp"
#include "sync/locked_sync.hpp"
#include "sync/merge_base.hpp"
#include "sync/merge_run.hpp"
#include "sync/sync_test_support.hpp"
#include "sync/upload.hpp"
#include "vault/content/drafts.hpp"
#include "vault/content/records.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

namespace fs = std::filesystem;

// Devices of one vault on one fake service, with the program's pool and in-flight set.
struct Rig {
  SyncServerRig server;
  SyncedDevice a{server};
  ThreadPool pool{2, "sync-safety-test"};
  std::shared_ptr<SyncFlights> flights = SyncFlights::create();

  Rig() { a.ready_for_runs("device-1"); }

  // A device that joined with a copy of `a`'s file and is in step with the service.
  std::unique_ptr<SyncedDevice> joined(const std::string& device_id) {
    auto d = std::make_unique<SyncedDevice>(server);
    d->open_copy_of(a);
    d->ready_for_runs(device_id);
    EXPECT_EQ(d->run()->status, "unchanged");
    return d;
  }
  Result<ServerSyncOutcome> auto_run(SyncedDevice& d) {
    SyncEnv env = d.env;
    env.call.cancel = vault::session_call_token(d.world.state);
    return server_sync_auto(d.world.state, "", pool, *flights, *d.world.ctx, env, {});
  }
  Result<ServerSyncOutcome> download(SyncedDevice& d, bool force) {
    return server_sync_download(d.world.state, force, server.code(), "", *d.world.ctx, d.env);
  }
  Result<ServerSyncOutcome> upload(SyncedDevice& d, bool force) {
    return server_sync_upload(d.world.state, force, server.code(), *d.world.ctx, d.env);
  }
};

// The envelope the device's session holds (a device that opened a copy has it under another name).
vault::VaultFile envelope_of(SyncedDevice& d) {
  vault::VaultFile file;
  d.world.with_session([&](vault::VaultSession& s) { file = s.file; });
  return file;
}

std::vector<std::string> titles_of(const vault::VaultData& doc) {
  std::vector<std::string> out;
  for (const vault::Record& r : doc.records) out.push_back(r.title);
  std::sort(out.begin(), out.end());
  return out;
}

std::string base64_of(const std::string& bytes) {
  return fakes::encode_base64(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A vault file text with one envelope member replaced (the digest and size are the fake's).
std::string with_member(const std::string& text, const std::string& key, const nlohmann::json& value) {
  nlohmann::json file = nlohmann::json::parse(text);
  file[key] = value;
  return file.dump();
}

// The first version and then three records uploaded: the service holds the second version and,
// as the file before it, the first, which is what a replaying service answers.
struct SyncedTwice {
  std::string first, second;
  std::uint64_t second_generation = 0;
};
SyncedTwice sync_twice(Rig& r) {
  SyncedTwice out;
  EXPECT_EQ(r.a.run()->status, "uploaded");
  out.first = r.a.current_bytes();
  for (const char* title : {"记录一", "记录二", "记录三"}) r.a.world.add(title);
  EXPECT_EQ(r.a.run()->status, "uploaded");
  out.second = r.a.current_bytes();
  out.second_generation = r.a.current()->generation;
  EXPECT_EQ(out.second, read_file_text(r.a.vault_path()));
  return out;
}

// The locked fast-forward's view of `a`: its state and credential in the device store, and the
// service's copies under the envelope's vault id, as a device that last synced the second version.
void prepare_locked(Rig& r, const SyncedTwice& synced) {
  SyncedDevice& a = r.a;
  const std::string id = a.world.envelope().vault_id;
  auto& sync = r.server.fakes.sync();
  const std::int64_t now = r.server.fakes.clock().now_ms();
  sync.seed_file("acct-1", id, synced.first, "v-first", synced.second_generation - 1, now);
  sync.seed_file("acct-1", id, synced.second, "v-second", synced.second_generation, now);
  testing::register_for_locked_sync(r.server, a.env.store, id);
  LocalDeviceSyncState state;
  state.vault_id = id;
  state.server_url = r.server.fakes.service_url("sync");
  state.account_id = "acct-1";
  state.automatic = true;
  state.last_sync_hash = vault::hex_digest32(text_bytes(synced.second));
  state.last_sync_generation = synced.second_generation;
  state.status = "synced";
  ASSERT_TRUE(save_device_sync_state(a.env.store, state));
  install_device_state_hooks(*a.world.ctx);  // as the program has them
  ASSERT_TRUE(vault::lock_vault(a.world.state));
}

// A service that answers, for the next fetch, a copy that is not a newer version of the vault:
// each road answers its own clear error and leaves the local file as it was; the locked
// fast-forward, which cannot decrypt, may install one, and then the next unlock opens a vault
// with nothing lost. Nothing is uploaded.
TEST(HostileSyncService, NoRoadTakesACopyThatIsNotANewerVersion) {
  struct Case {
    const char* name;
    std::function<void(SyncedDevice&, const SyncedTwice&)> answer;
    std::string_view automatic, manual, locked;  // locked "": installed, put back at unlock
  };
  const auto fault = [](std::string kind, std::function<std::string(const SyncedTwice&)> bytes = nullptr) {
    return [kind, bytes](SyncedDevice& d, const SyncedTwice& s) {
      fakes::SyncFault f;
      f.kind = kind;
      if (bytes) f.file_base64 = base64_of(bytes(s));
      d.server.fakes.sync().add_fault(std::string(fakes::sync_endpoint::vault_get), f);
    };
  };
  SyncWorld other_vault;
  const std::string foreign = read_file_text(other_vault.file());
  const Case cases[] = {
      {"replayed older copy", fault("older_generation"), kServerRolledBack, kServerRolledBack, kLockedRemoteNotNewer},
      {"older copy relabelled above",
       fault("foreign_file",
             [](const SyncedTwice& s) { return with_member(s.first, "generation", s.second_generation + 5); }),
       kCandidateRejected, kCandidateRejected, ""},
      {"truncated copy", fault("foreign_file", [](const SyncedTwice& s) { return s.second.substr(0, s.second.size() / 2); }),
       kCandidateRejected, kCandidateRejected, kLockedRemoteFormatInvalid},
      {"another vault's copy", fault("foreign_file", [&](const SyncedTwice&) { return foreign; }), kCandidateRejected,
       kCandidateRejected, kLockedVaultIdMismatch},
      {"wrong digest", fault("wrong_hash"), kCiphertextHashMismatch, kCiphertextHashMismatch, kCiphertextHashMismatch},
      {"altered document",
       fault("foreign_file",
             [](const SyncedTwice& s) {
               std::string data = nlohmann::json::parse(s.second)["data_ciphertext"];
               data[data.size() / 2] = data[data.size() / 2] == 'A' ? 'B' : 'A';
               return with_member(s.second, "data_ciphertext", data);
             }),
       kMergeValidationFailed, kCandidateRejected, kLockedRemoteNotNewer},
  };
  enum class Road { automatic, manual, locked };
  for (const Case& c : cases) {
    for (const Road road : {Road::automatic, Road::manual, Road::locked}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", road " << static_cast<int>(road));
      Rig r;
      const SyncedTwice synced = sync_twice(r);
      const std::vector<std::string> titles = titles_of(r.a.world.doc());
      const std::string before = read_file_text(r.a.vault_path());
      const std::size_t posts = r.a.posts().size();
      if (road == Road::locked) prepare_locked(r, synced);
      c.answer(r.a, synced);

      Result<ServerSyncOutcome> got = fail(Error("not run"));
      std::string_view expected;
      if (road == Road::automatic) {
        got = r.auto_run(r.a);
        expected = c.automatic;
      } else if (road == Road::manual) {
        got = r.download(r.a, false);
        expected = c.manual;
      } else {
        got = run_locked_sync(r.a.world.file(), "", *r.flights, *r.a.world.ctx, r.a.env);
        expected = c.locked;
      }
      if (expected.empty()) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->status, "downloaded");
      } else {
        ASSERT_FALSE(got) << got->status;
        EXPECT_EQ(got.error(), expected);
        EXPECT_EQ(read_file_text(r.a.world.file()), before) << "the local file stays byte for byte";
      }
      EXPECT_EQ(r.a.posts().size(), posts) << "nothing uploaded";
      EXPECT_EQ(r.a.current_bytes(), synced.second);
      if (road == Road::locked) {
        auto unlocked = r.a.world.unlock();
        ASSERT_TRUE(unlocked) << unlocked.error();
        if (expected.empty()) {
          auto state = load_device_sync_state(r.a.env.store, r.a.world.envelope().vault_id);
          ASSERT_TRUE(state && *state);
          EXPECT_EQ((*state)->status, vault::sync_status::locked_download_refused);
          EXPECT_EQ(read_file_text(r.a.world.file()), before);
        }
      }
      EXPECT_EQ(titles_of(r.a.world.doc()), titles) << "nothing lost";
    }
  }
}

// Locked fast-forwards one after the other before the vault is opened again: while the vault file
// is one such a run installed, the next keeps ".previous" as the file this device last opened, so
// the unlock with the right password opens a vault whichever download was bad, and nothing this
// device committed is lost. A download an unlock has opened is the one kept aside after that.
TEST(LockedFastForward, RunsInARowBeforeAnUnlockLeaveAFileThatOpens) {
  struct Case {
    const char* name;
    bool first_good;
    bool unlock_between;
  };
  const Case cases[] = {
      {"a bad copy twice", false, false},
      {"a good copy, then a bad one", true, false},
      {"a good copy opened, then a bad one", true, true},
  };
  constexpr const char* kOtherDevicesRecord = "别处的记录";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const SyncedTwice synced = sync_twice(r);
    std::vector<std::string> expected = titles_of(r.a.world.doc());
    const std::string good =
        r.a.world.sealed_copy_text([&](vault::VaultData& d) { d.records.emplace_back().title = kOtherDevicesRecord; });
    const std::string id = r.a.world.envelope().vault_id;
    prepare_locked(r, synced);
    const auto serve_and_run = [&](const std::string& bytes, std::uint64_t generation) {
      r.server.fakes.sync().seed_file("acct-1", id, bytes, "v-" + std::to_string(generation), generation,
                                      r.server.fakes.clock().now_ms());
      auto got = run_locked_sync(r.a.world.file(), "", *r.flights, *r.a.world.ctx, r.a.env);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, "downloaded");
    };
    const std::uint64_t g = synced.second_generation;
    serve_and_run(c.first_good ? good : with_member(synced.first, "generation", g + 5), c.first_good ? g + 1 : g + 5);
    if (c.unlock_between) {
      ASSERT_TRUE(r.a.world.unlock());
      expected.push_back(kOtherDevicesRecord);
      std::sort(expected.begin(), expected.end());
      ASSERT_TRUE(vault::lock_vault(r.a.world.state));
    }
    serve_and_run(with_member(synced.first, "generation", g + 6), g + 6);

    auto unlocked = r.a.world.unlock();
    ASSERT_TRUE(unlocked) << unlocked.error();
    std::vector<std::string> titles = titles_of(r.a.world.doc());
    EXPECT_TRUE(std::includes(titles.begin(), titles.end(), expected.begin(), expected.end()))
        << "nothing this device committed or opened is lost";
    auto state = load_device_sync_state(r.a.env.store, id);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->status, vault::sync_status::locked_download_refused);
    EXPECT_EQ((*state)->locked_install_hash, "") << "the unlock opened the vault";
  }
}

// A copy of the file this device last synced is put back behind its back while it is locked, over
// a later commit that never reached the service; a locked fast-forward then replaces that copy
// with a download that does not open. The copy it keeps as ".previous" did not pass this device's
// anchors when it was replaced, so the unlock never puts it back: it says the file is damaged,
// and moves nothing (the later commit is not overwritten by the older copy's anchor either).
TEST(LockedFastForward, AReplacedFileOlderThanTheAnchorsThenIsNeverPutBack) {
  Rig r;
  const SyncedTwice synced = sync_twice(r);
  r.a.world.add("尚未同步的记录");
  const std::string id = r.a.world.envelope().vault_id;
  prepare_locked(r, synced);
  vault::testing::write_file_text(r.a.world.file(), synced.second);
  const std::string bad = with_member(synced.first, "generation", synced.second_generation + 5);
  r.server.fakes.sync().seed_file("acct-1", id, bad, "v-bad", synced.second_generation + 5,
                                  r.server.fakes.clock().now_ms());
  auto forward = run_locked_sync(r.a.world.file(), "", *r.flights, *r.a.world.ctx, r.a.env);
  ASSERT_TRUE(forward) << forward.error();
  ASSERT_EQ(forward->status, "downloaded");

  auto unlocked = r.a.world.unlock();
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error(), vault::kRefusedDamagedFile);
  EXPECT_EQ(read_file_text(r.a.world.file()), bad) << "nothing moves";
  EXPECT_EQ(read_file_text(r.a.world.file() + ".previous"), synced.second);

  // Asking again changes nothing either.
  EXPECT_EQ(r.a.world.unlock().error(), vault::kRefusedDamagedFile);
  EXPECT_EQ(read_file_text(r.a.world.file() + ".previous"), synced.second);
}

// The service makes whichever upload lands last its current copy, so another device's upload can
// replace this one's unseen; a locked fast-forward then installs a copy that never saw this
// device's record. The next unlock puts back the file it replaced, and the unlocked rounds merge
// the two: both devices end with every record. A copy made from this device's upload is kept as
// installed.
TEST(LockedFastForward, ACopyThatNeverSawTheReplacedFileIsPutBackAndMerged) {
  struct Case {
    const char* name;
    bool overwritten;  // the other device's upload lands over this one's unseen
    std::string_view status_after_unlock;
  };
  const Case cases[] = {
      {"the other device's upload replaced this one's unseen", true, vault::sync_status::locked_download_merge_pending},
      {"the other device built on this one's upload", false, vault::sync_status::synced},
  };
  constexpr const char* kOwnRecord = "本机上传的记录";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncServerRig server;
    SyncedDevice other(server);
    other.connect_under_envelope_id();
    other.ready_for_runs("device-1");
    ASSERT_EQ(other.run()->status, "uploaded");
    SyncedDevice own(server);
    install_device_state_hooks(*own.world.ctx);  // as the program has them
    own.open_copy_of(other);
    own.connect_under_envelope_id();
    own.ready_for_runs("device-2");
    testing::register_for_locked_sync(server, own.env.store, own.vault, "device-2");
    ASSERT_EQ(own.run()->status, "unchanged");

    own.world.add(kOwnRecord);
    ASSERT_EQ(own.run()->status, "uploaded");
    const std::string own_upload = own.current_bytes();
    if (c.overwritten) other.fault(fakes::sync_endpoint::vault_get, "older_generation");
    else ASSERT_EQ(other.run()->status, "downloaded");
    for (const char* title : {"另一台设备的记录", "另一台设备的第二条"}) other.world.add(title);
    ASSERT_EQ(other.run()->status, "uploaded");
    const std::string installed = other.current_bytes();
    std::vector<std::string> expected = titles_of(other.world.doc());
    if (c.overwritten) expected.push_back(kOwnRecord);
    std::sort(expected.begin(), expected.end());

    ASSERT_TRUE(vault::lock_vault(own.world.state));
    auto flights = SyncFlights::create();
    auto forward = run_locked_sync(own.world.file("shared.enc"), "", *flights, *own.world.ctx, own.env);
    ASSERT_TRUE(forward) << forward.error();
    ASSERT_EQ(forward->status, "downloaded");
    ASSERT_EQ(read_file_text(own.world.file("shared.enc")), installed);

    auto unlocked = own.world.unlock(vault::testing::kStrongPassword, "shared.enc");
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(read_file_text(own.world.file("shared.enc")), c.overwritten ? own_upload : installed);
    const std::vector<std::string> own_titles = titles_of(own.world.doc());
    EXPECT_NE(std::find(own_titles.begin(), own_titles.end(), kOwnRecord), own_titles.end());
    auto state = load_device_sync_state(own.env.store, own.vault);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->status, c.status_after_unlock);
    EXPECT_EQ((*state)->locked_install_hash, "") << "the unlock opened the vault";

    for (int round = 0; round < 3; ++round) {
      for (SyncedDevice* d : {&own, &other}) {
        auto got = d->run();
        ASSERT_TRUE(got) << "round " << round << ": " << got.error();
        EXPECT_NE(got->status, "conflict") << "round " << round;
      }
    }
    EXPECT_EQ(titles_of(own.world.doc()), expected);
    EXPECT_EQ(titles_of(other.world.doc()), expected);
    const std::string served = own.current()->sha256_hash;
    EXPECT_EQ(own.file_digest(), served);
    EXPECT_EQ(other.file_digest(), served);
  }
}

// Two devices upload at the same moment: the upload route replaces whatever the service holds, so
// the later upload lands over the earlier one unseen. Scripted here by letting the later device's
// fetch answer the copy from before the earlier upload (what it fetched before that landed). The
// overwritten device merges the sibling it finds, at the same generation or below the one it last
// agreed on, instead of taking it whole or refusing it as a rollback; the merge run's own upload
// overwriting one unseen is the same. Once the devices settle, every record is on both, the
// service holds their file, and nothing was refused.
TEST(ConcurrentUploads, AnUploadLandingOverAnotherUnseenLosesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> first_adds, later_adds;
    bool later_uploads_first;  // the later device's own upload goes before the other's round
  };
  const Case cases[] = {
      {"overwritten at the same generation", {"A-新记录"}, {"B-新记录"}, false},
      {"overwritten from below", {"A-新记录", "A-第二条"}, {"B-新记录"}, false},
      {"the merge run's upload overwrites", {"A-新记录"}, {"B-新记录", "B-第二条"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_EQ(r.a.run()->status, "uploaded");
    auto joined = r.joined("device-2");
    SyncedDevice& b = *joined;
    std::vector<std::string> expected = titles_of(r.a.world.doc());
    for (const std::string& t : c.first_adds) r.a.world.add(t);
    expected.insert(expected.end(), c.first_adds.begin(), c.first_adds.end());
    if (c.later_uploads_first) {
      // b uploads its first record, then its second; a's round then fetches the copy before the
      // second and its merge is uploaded over that second unseen.
      b.world.add(c.later_adds.at(0));
      ASSERT_EQ(b.run()->status, "uploaded");
      for (std::size_t i = 1; i < c.later_adds.size(); ++i) b.world.add(c.later_adds[i]);
      ASSERT_EQ(b.run()->status, "uploaded");
      r.a.fault(fakes::sync_endpoint::vault_get, "older_generation");
      ASSERT_EQ(r.a.run()->status, "merged");
    } else {
      for (const std::string& t : c.later_adds) b.world.add(t);
      ASSERT_EQ(r.a.run()->status, "uploaded");
      b.fault(fakes::sync_endpoint::vault_get, "older_generation");
      ASSERT_EQ(b.run()->status, "uploaded");
    }
    expected.insert(expected.end(), c.later_adds.begin(), c.later_adds.end());
    std::sort(expected.begin(), expected.end());

    for (int round = 0; round < 3; ++round) {
      for (SyncedDevice* d : {&r.a, &b}) {
        auto got = d->run();
        ASSERT_TRUE(got) << "round " << round << ": " << got.error();
        EXPECT_NE(got->status, "conflict") << "round " << round;
      }
    }
    EXPECT_EQ(titles_of(r.a.world.doc()), expected);
    EXPECT_EQ(titles_of(b.world.doc()), expected);
    const std::string served = r.a.current()->sha256_hash;
    EXPECT_EQ(r.a.file_digest(), served);
    EXPECT_EQ(b.file_digest(), served);
  }
}

// The conflict's "保留本地版本" goes above the server's generation, so the replay of the copy it
// replaced is refused afterwards instead of merged as a change.
TEST(SyncGenerations, AForcedUploadGoesAboveTheServerAndItsReplayIsRefused) {
  Rig r;
  ASSERT_EQ(r.a.run()->status, "uploaded");
  auto joined = r.joined("device-2");
  SyncedDevice& b = *joined;
  for (int i = 0; i < 3; ++i) b.world.add("另一台设备的记录" + std::to_string(i));
  ASSERT_EQ(b.run()->status, "uploaded");
  const std::uint64_t server_generation = r.a.current()->generation;
  ASSERT_GT(server_generation, r.a.world.envelope().generation);

  r.a.world.add("本机记录");
  auto forced = r.upload(r.a, true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_GT(r.a.world.envelope().generation, server_generation);
  EXPECT_EQ(r.a.current()->generation, r.a.world.envelope().generation);
  EXPECT_EQ(r.a.current_bytes(), read_file_text(r.a.vault_path()));

  const std::string before = read_file_text(r.a.vault_path());
  r.a.fault(fakes::sync_endpoint::vault_get, "older_generation");
  auto replayed = r.a.run();
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error(), kServerRolledBack);
  EXPECT_EQ(read_file_text(r.a.vault_path()), before);
}

// A device that joins with a copy of the vault and switches automatic sync on (which seals its
// copy one generation up) is in step at once; and when it does face a conflict, both of its
// choices work and keep every record.
TEST(FirstSyncWithoutBase, TheSameContentIsUnchangedAndBothChoicesOfAConflictWork) {
  Rig r;
  r.a.world.add("甲的记录");
  ASSERT_EQ(r.a.run()->status, "uploaded");

  SyncedDevice b(r.server);
  b.open_copy_of(r.a);
  b.ready_for_runs("device-2");
  ASSERT_TRUE(vault::save_vault(b.world.state, *b.world.ctx));  // re-sealed one generation up
  auto first = b.run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "unchanged");
  auto base = load_merge_base(b.env.store, envelope_of(b).vault_id, b.world.vault_key().span());
  ASSERT_TRUE(base && *base) << "the base is recorded";
  EXPECT_EQ(b.run()->status, "uploaded");
  EXPECT_EQ(r.a.run()->status, "downloaded");
  EXPECT_EQ(titles_of(r.a.world.doc()), titles_of(b.world.doc()));

  // Different content without a base: the conflict stays, and each choice resolves it.
  for (const bool take_server : {true, false}) {
    SCOPED_TRACE(take_server ? "使用云端版本" : "保留本地版本");
    SyncedDevice c(r.server);
    c.open_copy_of(r.a);
    c.ready_for_runs(take_server ? "device-3" : "device-4");
    c.world.add("丙的记录");
    c.world.add("丙的第二条记录");  // its file is now above the server's
    r.a.world.add(take_server ? "甲的新记录" : "甲的另一条记录");
    ASSERT_EQ(r.a.run()->status, "uploaded");
    EXPECT_EQ(c.run()->status, "conflict");
    auto chosen = take_server ? r.download(c, true) : r.upload(c, true);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_GE(envelope_of(c).generation, r.a.current()->generation) << "above both generations";
    auto next = c.run();
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->status == "uploaded" || next->status == "unchanged") << next->status;
    EXPECT_EQ(r.a.run()->status, "downloaded");
    EXPECT_EQ(titles_of(r.a.world.doc()), titles_of(c.world.doc()));
  }
}

// The editor saves and deletes drafts while a held automatic round downloads another device's
// change: after lock and unlock they are as the user left them.
TEST(AutomaticSyncDrafts, DraftsSavedAndDeletedDuringARoundStayAsTheUserLeftThem) {
  Rig r;
  ASSERT_EQ(r.a.run()->status, "uploaded");
  const auto save = [&](const std::string& title, const std::string& secret) {
    vault::VaultDraft draft;
    draft.category_id = r.a.world.category;
    draft.template_id = r.a.world.tmpl;
    draft.title = title;
    draft.fields = {{"password", secret}};
    return static_cast<bool>(vault::save_draft(r.a.world.state, draft, r.a.world.content));
  };
  ASSERT_TRUE(save("将被删除的草稿", "秘密一"));
  const std::string doomed_id = r.a.world.doc().drafts.at(0).id;
  auto joined = r.joined("device-2");
  SyncedDevice& b = *joined;
  b.world.add("另一台设备的记录");
  ASSERT_EQ(b.run()->status, "uploaded");

  r.a.fault(fakes::sync_endpoint::vault_get, "hold");
  auto round = std::async(std::launch::async, [&] { return r.auto_run(r.a); });
  for (int i = 0; i < 6000 && r.server.fakes.sync().held(fakes::sync_endpoint::vault_get) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(r.server.fakes.sync().held(fakes::sync_endpoint::vault_get), 1);
  ASSERT_TRUE(save("回合中保存的草稿", "秘密二"));
  ASSERT_TRUE(vault::delete_draft(r.a.world.state, doomed_id, r.a.world.content));
  r.server.fakes.sync().release_hold(fakes::sync_endpoint::vault_get);
  ASSERT_EQ(round.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto done = round.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, "downloaded");

  ASSERT_TRUE(vault::lock_vault(r.a.world.state));
  ASSERT_TRUE(r.a.world.unlock());
  const auto& drafts = r.a.world.doc().drafts;
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].title, "回合中保存的草稿");
  EXPECT_EQ(titles_of(r.a.world.doc()), titles_of(b.world.doc()));
}

// A download that answers "conflict" stores it where the screen and the locked page read it.
TEST(ManualDownloadConflict, TheStoredStatusAndTheDeviceStateSayConflict) {
  for (const bool synced_before : {true, false}) {
    SCOPED_TRACE(synced_before ? "after a sync" : "never synced");
    Rig r;
    r.a.world.with_session([](vault::VaultSession& s) {
      s.data.backup_settings.remote.enabled = true;
      s.data.backup_settings.remote.automatic = true;
      s.data.backup_settings.remote.trigger = "on_change";
    });
    if (synced_before) ASSERT_EQ(r.a.run()->status, "uploaded");
    r.a.seed(r.a.world.sealed_copy_text([](vault::VaultData& d) { d.records.emplace_back().title = "别处"; }),
             r.a.world.envelope().generation + 1);
    r.a.world.add("本机的修改");
    auto got = r.download(r.a, false);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, "conflict");
    EXPECT_EQ(r.a.settings().status, "conflict");
    auto state = load_device_sync_state(r.a.env.store, "vault-1");
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->status, "conflict");
    // A later content commit keeps the conflict.
    r.a.world.add("之后的修改");
    EXPECT_EQ(r.a.settings().status, "conflict");
  }
}

// With automatic sync off, a conflict the download found stays a conflict until the user
// chooses: its commit marks nothing for a retry, and a retry refuses without a request and
// without writing over the status; a retry that meets a new conflict records it as one.
TEST(ConflictWithoutAutomaticSync, NothingRetriesAgainstIt) {
  Rig r;
  r.a.world.with_session([](vault::VaultSession& s) { switch_remote_backup_on(s.data.backup_settings.remote); });
  ASSERT_EQ(r.a.run()->status, "uploaded");
  r.a.world.with_session([](vault::VaultSession& s) { s.data.server_sync.automatic = false; });
  const auto conflicting = [&] {
    r.a.seed(r.a.world.sealed_copy_text([](vault::VaultData& d) { d.records.emplace_back().title = "别处"; }),
             r.a.world.envelope().generation + 5);
  };
  const auto device_status = [&] {
    auto state = load_device_sync_state(r.a.env.store, "vault-1");
    return state && *state ? (*state)->status : std::string("none");
  };
  conflicting();
  r.a.world.add("本机的修改");
  ASSERT_TRUE(r.a.settings().status == "backup_pending");
  auto retried = retry_pending_remote_backup(r.a.world.state, *r.a.world.ctx, r.a.env);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, "conflict");
  EXPECT_EQ(r.a.settings().status, "conflict");
  EXPECT_EQ(device_status(), "conflict");

  auto got = r.download(r.a, false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "conflict");
  r.a.world.add("冲突时的修改");
  const std::size_t requests = r.server.sync_requests().size();
  for (int round = 0; round < 3; ++round) {
    auto again = retry_pending_remote_backup(r.a.world.state, *r.a.world.ctx, r.a.env);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, "idle");
  }
  EXPECT_EQ(r.server.sync_requests().size(), requests) << "nothing is sent against a conflict";
  EXPECT_EQ(r.a.settings().status, "conflict");
  EXPECT_EQ(device_status(), "conflict");
}

// Both devices set the user name of one record before either synced: the merge keeps one value;
// the other stays in the recycle bin of both devices as the record's earlier version, and exactly
// the device whose edit lost is told, by the record's title and the field's label.
TEST(SameFieldOnTwoDevices, TheLosingValueIsKeptAndItsDeviceIsTold) {
  Rig r;
  const std::string id = r.a.world.add("邮箱", {{"host", "h"}, {"username", "alice"}});
  ASSERT_EQ(r.a.run()->status, "uploaded");
  auto joined = r.joined("device-2");
  SyncedDevice& b = *joined;
  const auto set_user = [&](SyncedDevice& d, const char* value) {
    vault::Record record = d.world.stored_record(id);
    record.fields["username"] = value;
    ASSERT_TRUE(vault::update_record(d.world.state, record, d.world.content));
  };
  set_user(b, "alice-b");
  ASSERT_EQ(b.run()->status, "uploaded");
  set_user(r.a, "alice-a");

  auto merged = r.a.run();
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->status, "merged");
  auto taken = b.run();
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_EQ(taken->status, "downloaded");

  const std::string stays = r.a.world.stored_record(id).fields.at("username");
  ASSERT_EQ(b.world.stored_record(id).fields.at("username"), stays);
  const bool a_lost = stays == "alice-b";
  const std::string lost = a_lost ? "alice-a" : "alice-b";
  const std::vector<std::string> told{"同步时「邮箱」的「用户名」被另一台设备的修改覆盖，原值已保存到回收站。"};
  EXPECT_EQ(merged->notices, a_lost ? told : std::vector<std::string>{});
  EXPECT_EQ(taken->notices, a_lost ? std::vector<std::string>{} : told);
  for (SyncedDevice* d : {&r.a, &b}) {
    const vault::VaultData doc = d->world.doc();
    ASSERT_EQ(doc.recycle_bin.size(), 1u);
    EXPECT_EQ(doc.recycle_bin[0].record.title, "邮箱（同步时保留的旧版本）");
    EXPECT_EQ(doc.recycle_bin[0].record.fields.at("username"), lost);
    EXPECT_EQ(doc.records.size(), r.a.world.doc().records.size());
  }
  // The next rounds are quiet: nothing more is kept or told.
  for (SyncedDevice* d : {&r.a, &b}) {
    auto again = d->run();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "unchanged");
    EXPECT_TRUE(again->notices.empty());
    EXPECT_EQ(d->world.doc().recycle_bin.size(), 1u);
  }
}

// After a password change here, another device that still has the old password forces its
// version up above it: that copy is sealed under the header the change replaced, which still
// unwraps the same vault key, so this device refuses it whole and says why; its own file, under
// the new password's header, stays as it was.
TEST(SyncSecurityEpoch, ADownloadNeverBringsBackTheOldPasswordsHeader) {
  Rig r;
  ASSERT_EQ(r.a.run()->status, "uploaded");
  auto joined = r.joined("device-2");
  SyncedDevice& b = *joined;
  ASSERT_TRUE(vault::change_master_password(r.a.world.state, SecretString(vault::testing::kStrongPassword),
                                            SecretString(vault::testing::kOtherStrongPassword), std::nullopt,
                                            *r.a.world.ctx));
  auto sent = r.a.run();
  ASSERT_TRUE(sent) << sent.error();
  const vault::VaultFile new_header = envelope_of(r.a);

  b.world.add("旧密码设备的记录");
  auto forced = r.upload(b, true);
  ASSERT_TRUE(forced) << forced.error();
  ASSERT_FALSE(vault::same_key_header(envelope_of(b), new_header));

  const std::string before = read_file_text(r.a.vault_path());
  auto got = r.a.run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), vault::kOlderKeyHeaderFromServer);
  EXPECT_EQ(read_file_text(r.a.vault_path()), before);
  EXPECT_TRUE(vault::same_key_header(envelope_of(r.a), new_header));
  ASSERT_TRUE(vault::lock_vault(r.a.world.state));
  ASSERT_TRUE(r.a.world.unlock(vault::testing::kOtherStrongPassword));
  const auto titles = titles_of(r.a.world.doc());
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "旧密码设备的记录"), titles.end());
}

// A device that took a password change made on another device, and then a service that answers
// with the newest content under the header that change replaced (which still unwraps the same
// vault key), or with a backup from before it.
struct OldHeaderServed {
  Rig r;
  bool first_upload = r.a.run().value().status == "uploaded";
  std::unique_ptr<SyncedDevice> joined = r.joined("device-2");
  SyncedDevice& b = *joined;
  std::string before_change;  // the service's copy before the change: the old password's header
  std::string first_backup;
  std::string b_file;
  std::vector<std::string> b_titles;

  OldHeaderServed() {
    EXPECT_TRUE(first_upload);
    before_change = r.a.current_bytes();
    first_backup = r.a.served()->backups.front().id;
    EXPECT_TRUE(vault::change_master_password(r.a.world.state, SecretString(vault::testing::kStrongPassword),
                                              SecretString(vault::testing::kOtherStrongPassword), std::nullopt,
                                              *r.a.world.ctx));
    r.a.world.add("新密码之后的记录");
    EXPECT_EQ(r.a.run()->status, "uploaded");
    // The change reaches the other device: a higher epoch under another header syncs in.
    auto taken = b.run();
    EXPECT_TRUE(taken) << taken.error();
    if (taken) EXPECT_EQ(taken->status, "downloaded");
    EXPECT_TRUE(vault::same_key_header(envelope_of(b), envelope_of(r.a)));
    b_file = read_file_text(b.vault_path());
    b_titles = titles_of(b.world.doc());
  }

  // The next version of the vault, with a record the service made up, sealed under the new
  // header and then given the old one's members: it still opens with the old password.
  void serve_newest_under_old_header() {
    const std::string newest = r.a.world.sealed_copy_text([&](vault::VaultData& doc) {
      for (vault::Record& record : doc.records)
        if (record.title == "新密码之后的记录") record.title = "服务器伪造的记录";
    });
    nlohmann::json file = nlohmann::json::parse(newest);
    const nlohmann::json old = nlohmann::json::parse(before_change);
    for (const char* member : {"salt", "kdf_params", "wrapping_nonce", "wrapped_vault_key"}) file[member] = old[member];
    const auto generation = file["generation"].get<std::uint64_t>();
    const std::string spliced = file.dump(2);
    auto envelope = vault::read_vault_file(spliced);
    EXPECT_TRUE(envelope && vault::open_vault_with_password(*envelope, text_bytes(vault::testing::kStrongPassword)));
    r.a.seed(spliced, generation);
  }

  // Nothing of the served copy reached the device.
  void expect_untouched() {
    EXPECT_EQ(read_file_text(b.vault_path()), b_file);
    EXPECT_EQ(titles_of(b.world.doc()), b_titles);
  }
};

TEST(SyncOldKeyHeader, TheNewestContentUnderTheReplacedHeaderIsRefusedOnEveryRoad) {
  struct Road {
    const char* name;
    std::function<Result<ServerSyncOutcome>(OldHeaderServed&)> run;
  };
  const Road roads[] = {
      {"sync run", [](OldHeaderServed& s) { return s.b.run(); }},
      {"automatic round", [](OldHeaderServed& s) { return s.r.auto_run(s.b); }},
      {"download", [](OldHeaderServed& s) { return s.r.download(s.b, false); }},
      {"forced download", [](OldHeaderServed& s) { return s.r.download(s.b, true); }},
      {"merge",
       [](OldHeaderServed& s) {
         s.b.world.add("本机的新记录");
         s.b_file = read_file_text(s.b.vault_path());
         s.b_titles = titles_of(s.b.world.doc());
         return s.b.run();
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    OldHeaderServed s;
    s.serve_newest_under_old_header();
    auto got = road.run(s);
    ASSERT_FALSE(got) << got->status;
    EXPECT_EQ(got.error(), vault::kOlderKeyHeaderFromServer);
    s.expect_untouched();
    // And the file this device keeps opens with the new password only.
    ASSERT_TRUE(vault::lock_vault(s.b.world.state));
    EXPECT_FALSE(s.b.world.unlock(vault::testing::kStrongPassword, "shared.enc"));
    EXPECT_TRUE(s.b.world.unlock(vault::testing::kOtherStrongPassword, "shared.enc"));
  }
}

TEST(SyncOldKeyHeader, AServerBackupFromBeforeThePasswordChangeIsNotRestored) {
  OldHeaderServed s;
  auto restored =
      server_sync_download_backup(s.b.world.state, s.first_backup, "", s.r.server.code(), *s.b.world.ctx, s.b.env);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), vault::kOlderKeyHeaderInBackup);
  s.expect_untouched();
}

// The race a password change meets: another device uploads an edit under the old header before
// this device's re-key reaches the service. This device merges that edit under its new header, and
// the other device then takes the new header.
TEST(SyncOldKeyHeader, AnEditUploadedJustBeforeTheRekeyArrivesIsMergedUnderTheNewHeader) {
  Rig r;
  ASSERT_EQ(r.a.run()->status, "uploaded");
  auto joined = r.joined("device-2");
  SyncedDevice& b = *joined;
  ASSERT_TRUE(vault::change_master_password(r.a.world.state, SecretString(vault::testing::kStrongPassword),
                                            SecretString(vault::testing::kOtherStrongPassword), std::nullopt,
                                            *r.a.world.ctx));
  const vault::VaultFile new_header = envelope_of(r.a);
  b.world.add("改密前另一台设备的记录");
  ASSERT_EQ(b.run()->status, "uploaded");

  auto merged = r.a.run();
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->status, "merged");
  auto taken = b.run();
  ASSERT_TRUE(taken) << taken.error();
  for (SyncedDevice* d : {&r.a, &b}) {
    EXPECT_TRUE(vault::same_key_header(envelope_of(*d), new_header));
    const auto titles = titles_of(d->world.doc());
    EXPECT_NE(std::find(titles.begin(), titles.end(), "改密前另一台设备的记录"), titles.end());
    const auto file = vault::read_vault_file(read_file_text(d->vault_path()));
    ASSERT_TRUE(file);
    EXPECT_FALSE(vault::open_vault_with_password(*file, text_bytes(vault::testing::kStrongPassword)));
    EXPECT_TRUE(vault::open_vault_with_password(*file, text_bytes(vault::testing::kOtherStrongPassword)));
  }
}

// Whether the envelope the session holds opens with its key: what every later commit and round
// reads as the state before it.
bool session_envelope_opens(SyncedDevice& d) {
  bool opens = false;
  d.world.with_session([&](vault::VaultSession& s) {
    opens = static_cast<bool>(vault::open_vault_with_key(s.file, s.vault_key.span()));
  });
  return opens;
}

// The other device changed the master password: the merge takes its (newer) key header, at the
// higher of the two generations. When the vault file cannot be written, the session is left on an
// envelope that opens (the other device's when its generation is above this one's, else its own
// as before the merge), the user's next save and the next round work, and the merged file opens
// with the new password.
TEST(MergeWriteFailure, TheSessionKeepsAnEnvelopeThatOpens) {
  for (const bool other_device_ahead : {false, true}) {
    SCOPED_TRACE(other_device_ahead ? "the other device's generation is higher" : "this device's generation is higher");
    Rig r;
    ASSERT_EQ(r.a.run()->status, "uploaded");
    auto joined = r.joined("device-2");
    SyncedDevice& b = *joined;
    ASSERT_TRUE(vault::change_master_password(b.world.state, SecretString(vault::testing::kStrongPassword),
                                              SecretString(vault::testing::kOtherStrongPassword), std::nullopt,
                                              *b.world.ctx));
    SyncedDevice& ahead = other_device_ahead ? b : r.a;
    for (const char* title : {"领先一", "领先二", "领先三"}) ahead.world.add(title);
    ASSERT_EQ(b.run()->status, "uploaded");
    r.a.world.add("甲方修改");
    ASSERT_EQ(envelope_of(r.a).generation > b.current()->generation, !other_device_ahead);
    LocalDeviceCredential device = new_local_device_credential(system_random(), "desk-7");
    device.device_id = "device-1";
    ASSERT_TRUE(r.a.world.device_store().upsert_local_device_credential("vault-1", std::move(device)));
    const vault::ServerSyncSettings tokens = r.a.settings();
    ASSERT_TRUE(store_device_sync_credential(
        r.a.env.store, "vault-1", DeviceSyncCredential(tokens.backup_upload_token, tokens.device_sync_token)));
    r.a.world.with_session([](vault::VaultSession& s) { s.data.server_sync.automatic = false; });
    const std::size_t posts = r.a.posts().size();

    // The switch saves the settings, then merges: the merge's write is the one that fails.
    FailingTargetOps ops(r.a.vault_path());
    ops.let_through = 1;
    r.a.world.ctx->env.files = &ops;
    auto failed = server_sync_set_automatic(r.a.world.state, true, "", "", *r.a.world.ctx, r.a.env);
    ASSERT_GT(ops.refused, 0) << (failed ? failed->status : failed.error());
    ops.armed = false;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), vault::kSaveVaultFailed);
    EXPECT_EQ(r.a.posts().size(), posts) << "nothing is uploaded";
    EXPECT_TRUE(session_envelope_opens(r.a));

    // What the user types next is saved, and the next round merges it with the other device's.
    r.a.world.add("写入失败后新增");
    EXPECT_TRUE(session_envelope_opens(r.a));
    auto round = r.auto_run(r.a);
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(round->status, "merged");
    EXPECT_TRUE(session_envelope_opens(r.a));
    r.a.world.ctx->env.files = &platform::system_file_ops();
    ASSERT_TRUE(vault::lock_vault(r.a.world.state));
    ASSERT_TRUE(r.a.world.unlock(vault::testing::kOtherStrongPassword));
    const auto titles = titles_of(r.a.world.doc());
    for (const char* title : {"领先一", "领先三", "甲方修改", "写入失败后新增"})
      EXPECT_NE(std::find(titles.begin(), titles.end(), title), titles.end()) << title;
  }
}

// With only the backup token, the retry cannot look at the server copy: it asks for a code once,
// instead of sending a blank one and answering "pending" for ever.
TEST(PendingBackupRetry, WithOnlyABackupTokenItWaitsForACode) {
  Rig r;
  r.a.world.with_session([](vault::VaultSession& s) {
    s.data.server_sync.automatic = false;
    s.data.server_sync.device_sync_token.clear();
    switch_remote_backup_on(s.data.backup_settings.remote);
    s.data.backup_settings.remote.pending = true;
  });
  const std::size_t requests = r.server.sync_requests().size();
  auto first = retry_pending_remote_backup(r.a.world.state, *r.a.world.ctx, r.a.env);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "pending");
  EXPECT_EQ(r.a.settings().status, kDeviceSyncCredentialRequired);
  EXPECT_EQ(r.server.sync_requests().size(), requests) << "no request with a blank code";
  auto second = retry_pending_remote_backup(r.a.world.state, *r.a.world.ctx, r.a.env);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "idle");
}

// A commit refused as read-only changes nothing, the remote backup marks included.
TEST(ReadOnlyCommit, ARefusedCommitLeavesTheRemoteMarksAsTheyWere) {
  Rig r;
  r.a.world.with_session([](vault::VaultSession& s) {
    switch_remote_backup_on(s.data.backup_settings.remote);
    s.data.backup_settings.remote.pending = false;
    s.data.server_sync.status = std::string(vault::sync_status::sync_schema_read_only);
  });
  auto added = vault::add_record(r.a.world.state, r.a.world.input("只读时新增"), r.a.world.content);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), kSyncSchemaReadOnly);
  EXPECT_FALSE(r.a.world.doc().backup_settings.remote.pending);
}

}  // namespace
}  // namespace tessaryn::sync
