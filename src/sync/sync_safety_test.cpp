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

// After a password change here, another device that still has the old password forces its
// version up above it: this device takes that content under its own (newer epoch's) header, so
// the new password still opens the file, and the other device's record is there.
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

  auto got = r.a.run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "downloaded");
  EXPECT_TRUE(vault::same_key_header(envelope_of(r.a), new_header));
  ASSERT_TRUE(vault::lock_vault(r.a.world.state));
  ASSERT_TRUE(r.a.world.unlock(vault::testing::kOtherStrongPassword));
  const auto titles = titles_of(r.a.world.doc());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "旧密码设备的记录"), titles.end());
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
