/*
 * Drives the update download from request to hand-over against local HTTPS fakes, then checks the
 * name cleaning and the byte feed that hashes on a second thread. A typical test signs a release
 * with the fixture's key, scripts it as the answer for one route, calls download_tessaryn_update
 * with a context from context(), and looks at the result, the files in the updates folder, the
 * recorded launches and the progress events. The callbacks in that context write into the fixture.
 * The quit arrives from another thread, so it goes through a mutex and must have run before the
 * fixture is destroyed.
 */
#include "update/download.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <new>
#include <mutex>

#include "fakes/fake_services.hpp"
#include "update/files.hpp"
#include "release/signature.hpp"
#include "update/update_test_support.hpp"

namespace tessaryn::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using fakes::FakeAnswer;
using fakes::FakeServices;

// The last part of this route comes back as the display name, both in the result's file_name and
// in the progress events.
constexpr const char* kReleaseRoute = "/updates/downloads/Tessaryn_latest_x64_portable.run";

// The iterator range keeps zero bytes, which a conversion through a C string would cut at.
std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A portable layout P in a folder of its own, the HTTPS fakes of the update host, and a context
// whose launcher and quit only record.
class DownloadTest : public ::testing::Test {
 protected:
  // The updates folder is not made here, so a download that succeeds has created it itself.
  void SetUp() override {
    program_folder_ = folder_.path() / "P";
    fs::create_directories(program_folder_ / "TessarynData");
  }
  // A hand-over's quit thread outlives the call: it must have run before the fixture goes.
  void TearDown() override {
    // A recorded launch means a quit thread was started, and that thread reaches mutex_ and
    // quit_cv_ through the captured fixture. A test that clears launched_ must therefore have
    // waited for the quit first, or this wait is skipped.
    if (!launched_.empty()) EXPECT_TRUE(quit_within(10s));
  }

  // Builds a new context at each call, and tests change single fields before passing it on. Its
  // callbacks capture the fixture, so a context must not be used after it.
  UpdateDownloadContext context() {
    UpdateDownloadContext ctx;
    ctx.env = env_of(fakes_.environment());
    ctx.client.body_timeout = 2s;
    ctx.key = signer_.key;
    // The yardstick for the version rule: releases marked 0.2.0 count as newer, while 0.1.80 and
    // 0.1.85 itself are refused.
    ctx.current_version = "0.1.85";
    ctx.running_program = [this] { return program_folder_ / "tessaryn-desktop"; };
    // The override is read when the callback runs, not when the context is built. An empty
    // override means the portable layout's own folder.
    ctx.data_dir = [this] { return data_dir_override_.empty() ? program_folder_ / "TessarynData" : data_dir_override_; };
    ctx.launch = [this](const platform::LaunchRequest& request) -> Result<platform::LaunchedProcess> {
      launched_.push_back(request.argv);
      // The installer's arguments are recorded above, but a harmless program is started in its
      // place, so the caller still gets a real process back.
      return platform::launch({{"/bin/true"}, {}});
    };
    ctx.progress = [this](const DownloadProgress& p) { events_.push_back(p); };
    ctx.quit = [this] {
      // Setting the flag and notifying under the lock means a waiter cannot see quit_ and let the
      // fixture go while quit_cv_ is still being notified.
      std::lock_guard lock(mutex_);
      quit_ = true;
      quit_cv_.notify_all();
    };
    // Kept short so that a 100 ms wait is enough to show that no quit was started after a refusal.
    ctx.quit_delay = 20ms;
    ctx.process_id = 4242;
    return ctx;
  }
  std::string url(std::string_view path = kReleaseRoute) const { return fakes_.origin() + std::string(path); }
  fs::path updates() const { return program_folder_ / "TessarynData" / "updates"; }
  // Returns at once if the quit came before the call, because the predicate is tested first; false
  // means the limit ran out.
  bool quit_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return quit_cv_.wait_for(lock, limit, [this] { return quit_; });
  }
  // Folds a run of "downloading" into one entry, since the number of pieces varies. Other statuses
  // are kept even when repeated: starting, downloading, downloading, verifying, verifying gives
  // starting, downloading, verifying, verifying, so a doubled step still shows.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (out.empty() || out.back() != e.status || e.status != "downloading") out.push_back(e.status);
    return out;
  }

  // Signs the releases and also supplies the key the context checks them with.
  TestSigner signer_;
  TempFolder folder_;
  fs::path program_folder_;
  fs::path data_dir_override_;
  FakeServices fakes_{FakeServices::Scheme::https};
  std::vector<std::vector<std::string>> launched_;
  std::vector<DownloadProgress> events_;
  std::mutex mutex_;
  std::condition_variable quit_cv_;
  // Never reset, so within one test a quit from an earlier download also satisfies a later
  // quit_within().
  bool quit_ = false;
};

TEST_F(DownloadTest, AValidReleaseIsSavedVerifiedHandedToTheInstallerAndTheAppQuits) {
  const Bytes release = signer_.release("0.2.0", Bytes(300'000, 'T'), Bytes(200'000, 'D'));
  const std::string digest = digest_of(release);
  fakes_.script("GET", kReleaseRoute, FakeAnswer{200, as_text(release), "application/octet-stream"});
  // The digest is passed in lower case with white space around it, yet the result and the
  // installer's arguments must carry it trimmed and in upper case.
  std::string lower = digest;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  Result<DownloadedRelease> done = download_tessaryn_update(url(), " \n" + lower + " \t", context());
  ASSERT_TRUE(done) << done.error();
  const std::string installer = (updates() / kInstallerFileName).string();
  EXPECT_EQ(done->path, installer);
  EXPECT_EQ(done->file_name, "Tessaryn_latest_x64_portable.run");
  EXPECT_EQ(done->size_bytes, release.size());
  EXPECT_EQ(done->sha256, digest);
  EXPECT_EQ(read_bytes(installer), release);
  struct stat st {};
  ASSERT_EQ(::stat(installer.c_str(), &st), 0);
  // The mask takes in the set-user-ID, set-group-ID and sticky bits too, so these must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(updates() / kDownloadFileName));

  // The program to replace is `tessaryn`, not the running window program.
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], (std::vector<std::string>{installer, "--tessaryn-apply-update", "--target",
                                                    (program_folder_ / "tessaryn").string(), "--pid", "4242",
                                                    "--sha256", digest, "--data-root",
                                                    (program_folder_ / "TessarynData").string()}));
  EXPECT_TRUE(quit_within(10s));

  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "downloading", "verifying", "restarting"}));
  // The loop and the front and back checks below rely on at least one event for each of the four
  // statuses.
  ASSERT_GE(events_.size(), 4u);
  EXPECT_EQ(events_.front().downloaded_bytes, 0u);
  EXPECT_EQ(events_.front().total_bytes, std::nullopt);
  std::uint64_t previous = 0;
  // Skips the first event and the last two, because verifying and restarting bring no new data and
  // would break the strict growth. With exactly four events only index 1 is looked at. Writing i +
  // 2 on the left avoids an unsigned subtraction.
  for (std::size_t i = 1; i + 2 < events_.size(); ++i) {
    EXPECT_GT(events_[i].downloaded_bytes, previous);  // one event per piece that brought data
    previous = events_[i].downloaded_bytes;
    EXPECT_EQ(events_[i].total_bytes, release.size());
  }
  EXPECT_EQ(events_.back().downloaded_bytes, release.size());
  EXPECT_EQ(events_.back().percent, 100);
  // Compared as whole text, so the names, the order of the fields and the bare number for percent
  // are all fixed here.
  const WipedString last = json::to_json_text(events_.back());
  EXPECT_EQ(std::string(last.data(), last.size()),
            R"({"downloaded_bytes":)" + std::to_string(release.size()) + R"(,"total_bytes":)" +
                std::to_string(release.size()) +
                R"(,"percent":100,"file_name":"Tessaryn_latest_x64_portable.run","status":"restarting"})");
}

TEST_F(DownloadTest, ABodyWithoutALengthGivesNullTotalsAndPercentFollowsItsRule) {
  const Bytes release = signer_.release("0.2.0", Bytes(1000, 'T'), Bytes(1000, 'D'));
  FakeAnswer chunked{200, as_text(release), "application/octet-stream"};
  // A chunked answer carries no Content-Length, so the total stays unknown to the end, even once
  // the whole body has arrived.
  chunked.chunked = true;
  fakes_.script("GET", kReleaseRoute, chunked);
  ASSERT_TRUE(download_tessaryn_update(url(), digest_of(release), context()));
  for (const auto& e : events_) {
    EXPECT_EQ(e.total_bytes, std::nullopt);
    EXPECT_EQ(e.percent, std::nullopt);
  }
  // A total of zero gives no percentage rather than a division by zero. Fractions are cut off, not
  // rounded: 199 of 200 is 99.5 and gives 99, so 100 is not shown early.
  EXPECT_EQ(progress_percent(0, 0), std::nullopt);
  EXPECT_EQ(progress_percent(5, std::nullopt), std::nullopt);
  EXPECT_EQ(progress_percent(50, 100), 50);
  EXPECT_EQ(progress_percent(199, 200), 99);
  EXPECT_EQ(progress_percent(150, 100), 100);  // a body longer than announced
  EXPECT_EQ(progress_percent(UINT64_MAX, 10), 100);
}

TEST_F(DownloadTest, RefusedFilesLeaveNoInstallerNoLaunchAndNoQuit) {
  const Bytes a(4000, 'T'), b(3000, 'D');
  // One bit of the program changes after signing, so its own trailer no longer fits. The release
  // packed around it below is signed correctly, which leaves the check of the members to refuse
  // it.
  Bytes tampered_member = signer_.sign(a, "0.2.0");
  tampered_member[7] ^= 1;
  // Cuts off the release's last kTrailerBytes and puts a trailer from another seed over the same
  // body. The two programs inside keep their good signatures, so the outer key is the one thing
  // that is foreign.
  auto foreign = [&] {
    Bytes body = *pack_release(signer_.sign(a, "0.2.0"), signer_.sign(b, "0.2.0"), "0.2.0", signer_.seed);
    body.resize(body.size() - kTrailerBytes);
    auto t = make_trailer(body, "0.2.0", other_seed());
    body.insert(body.end(), t->begin(), t->end());
    return body;
  };
  struct Case {
    const char* name;
    Bytes file;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"unsigned", a, kSignatureMissing},
      {"a signed program, not a release", signer_.sign(a, "0.2.0"), kSignatureMissing},
      {"foreign key", foreign(), kSignatureForeign},
      {"older", signer_.release("0.1.80", a, b), kVersionNotNewer},
      {"the same version", signer_.release("0.1.85", a, b), kVersionNotNewer},
      {"tampered member",
       *pack_release(tampered_member, signer_.sign(b, "0.2.0"), "0.2.0", signer_.seed), kSignatureMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.script("GET", kReleaseRoute, FakeAnswer{200, as_text(c.file), "application/octet-stream"});
    // The digest passed is that of the very file served, so it matches in every case and the
    // refusal has to come from the signature or the version.
    Result<DownloadedRelease> done = download_tessaryn_update(url(), digest_of(c.file), context());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(fs::exists(updates() / kInstallerFileName));
    EXPECT_FALSE(fs::exists(updates() / kDownloadFileName));
  }
  EXPECT_TRUE(launched_.empty());
  // Five times the context's quit delay of 20 ms, so a quit started by mistake would have arrived
  // by now.
  EXPECT_FALSE(quit_within(100ms));
}

// Another release put under the installer's name right after the download's own rename (here by
// the rename itself): what is handed over under that name must be the file that was checked and
// made runnable, so it is refused although it is validly signed and newer.
TEST_F(DownloadTest, AReleaseSwappedInUnderTheInstallersNameIsRefused) {
  const Bytes release = signer_.release("0.2.0", Bytes(1000, 'T'), Bytes(1000, 'D'));
  fakes_.script("GET", kReleaseRoute, FakeAnswer{200, as_text(release), "application/octet-stream"});
  struct SwappingOps final : platform::FileOps {
    Bytes other;
    Status rename(const std::string& from, const std::string& to) override {
      Status done = FileOps::rename(from, to);
      // Other renames pass through untouched. The calls name FileOps explicitly, since a plain
      // rename() would enter this override again.
      if (done && to.ends_with(kInstallerFileName)) {
        write_bytes(to + ".other", other);
        done = FileOps::rename(to + ".other", to);
      }
      return done;
    }
  } ops;
  // Signed with the same key and newer than both the running version and the wanted release, so
  // the digest is what tells it apart.
  ops.other = signer_.release("0.3.0", Bytes(1000, 't'), Bytes(1000, 'd'));
  UpdateDownloadContext ctx = context();
  ctx.ops = &ops;
  Result<DownloadedRelease> done = download_tessaryn_update(url(), digest_of(release), ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kDigestMismatch);
  EXPECT_FALSE(fs::exists(updates() / kInstallerFileName));
  EXPECT_TRUE(launched_.empty());
}

// A write that fails part way, after pieces went to the hashing thread: the download ends with the
// write's text, nothing is handed over, and the hashing thread is ended with it.
TEST_F(DownloadTest, AFailedWriteEndsTheDownloadWithItsText) {
  const Bytes release = signer_.release("0.2.0", Bytes(600'000, 'T'), Bytes(500'000, 'D'));
  // Lets a set number of writes through and then fails each later one, as the count stays at zero.
  // The default of SIZE_MAX amounts to no failure.
  struct FailingOps final : platform::FileOps {
    std::size_t writes_before_failing = SIZE_MAX;
    Status write_all(int fd, std::span<const std::uint8_t> bytes) override {
      if (writes_before_failing == 0) return fail(std::string("disk full"));
      --writes_before_failing;
      return FileOps::write_all(fd, bytes);
    }
  };
  // With 0 the very first write fails, before any data is on disk; with 3 the failure comes in the
  // middle of the body. The release of more than 1.1 million bytes has to need at least four
  // writes for that.
  for (const std::size_t good_writes : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(good_writes);
    FailingOps ops;
    ops.writes_before_failing = good_writes;
    fakes_.script("GET", kReleaseRoute, FakeAnswer{200, as_text(release), "application/octet-stream"});
    UpdateDownloadContext ctx = context();
    ctx.ops = &ops;
    Result<DownloadedRelease> done = download_tessaryn_update(url(), digest_of(release), ctx);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), kWriteFailed);
    EXPECT_FALSE(fs::exists(updates() / kInstallerFileName));
  }
  EXPECT_TRUE(launched_.empty());
}

TEST_F(DownloadTest, AWrongDigestLeavesNeitherFile) {
  const Bytes release = signer_.release("0.2.0", Bytes(1000, 'T'), Bytes(1000, 'D'));
  fakes_.script("GET", kReleaseRoute, FakeAnswer{200, as_text(release), "application/octet-stream"});
  // Sixty-four times A is a well-formed digest, so the request is made and the refusal comes from
  // comparing it with the file received.
  Result<DownloadedRelease> done = download_tessaryn_update(url(), std::string(64, 'A'), context());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kDigestMismatch);
  EXPECT_FALSE(fs::exists(updates() / kInstallerFileName));
  EXPECT_FALSE(fs::exists(updates() / kDownloadFileName));
  EXPECT_TRUE(launched_.empty());
}

// A release whose first program holds many runs of the trailer's magic and key id is checked
// from the file the download wrote, since the check on the way kept too few places for it.
TEST_F(DownloadTest, AReleaseFullOfTrailerMarksIsCheckedFromTheFileItWrote) {
  const KeyId id = key_id_of(signer_.key);
  Bytes program(1000, 'T');
  for (int i = 0; i < 20; ++i) {
    program.insert(program.end(), kTrailerMagic.begin(), kTrailerMagic.end());
    program.insert(program.end(), id.begin(), id.end());
  }
  const Bytes release = signer_.release("0.2.0", program, Bytes(1000, 'D'));
  fakes_.script("GET", kReleaseRoute, FakeAnswer{200, as_text(release), "application/octet-stream"});
  Result<DownloadedRelease> done = download_tessaryn_update(url(), digest_of(release), context());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_bytes(updates() / kInstallerFileName), release);
  // This wait has to come before launched_ is cleared below, because TearDown then no longer sees
  // the first hand-over and would not wait for its quit thread.
  EXPECT_TRUE(quit_within(10s));

  // The same release with its first program's signature damaged and signed again as a whole.
  Bytes first = signer_.sign(program, "0.2.0");
  // The tenth byte from the end belongs to the trailer, so the program's bytes and the file's
  // length stay as they were.
  first[first.size() - 10] ^= 0x01;
  const Bytes damaged = *pack_release(first, signer_.sign(Bytes(1000, 'D'), "0.2.0"), "0.2.0", signer_.seed);
  fakes_.script("GET", kReleaseRoute, FakeAnswer{200, as_text(damaged), "application/octet-stream"});
  launched_.clear();
  Result<DownloadedRelease> refused = download_tessaryn_update(url(), digest_of(damaged), context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSignatureMissing);
  // The first download left a good installer under this name, so the refused one must also see to
  // it that the earlier file is gone.
  EXPECT_FALSE(fs::exists(updates() / kInstallerFileName));
  EXPECT_TRUE(launched_.empty());
}

TEST_F(DownloadTest, WhatCouldNeverBeInstalledIsRefusedBeforeAnyRequest) {
  const std::string digest(64, 'a');
  // The text from the last colon on, colon included, so the addresses below reach the fake
  // server's real port and differ in scheme or host name.
  const std::string port = fakes_.origin().substr(fakes_.origin().rfind(':'));
  struct Case {
    std::string url, sha256;
    bool outside_layout;
    std::string_view error;
  };
  // Each row breaks one condition and keeps the others valid. The digests fail once by length, 63
  // characters, and once by content, 64 characters with a g at the end.
  const std::vector<Case> cases = {
      {"not a url", digest, false, kUrlInvalid},
      {"http://127.0.0.1" + port + kReleaseRoute, digest, false, kUrlNotOfficial},
      {"https://localhost" + port + kReleaseRoute, digest, false, kUrlNotOfficial},
      {url(), std::string(63, 'a'), false, kDigestNotGiven},
      {url(), std::string(63, 'a') + "g", false, kDigestNotGiven},
      {url(), digest, true, kTargetOutsideLayout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.sha256);
    data_dir_override_ = c.outside_layout ? folder_.path() / "elsewhere" / "TessarynData" : fs::path();
    Result<DownloadedRelease> done = download_tessaryn_update(c.url, c.sha256, context());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
  }
  EXPECT_TRUE(fakes_.requests().empty());
  // Not even the "starting" event may be sent for these.
  EXPECT_TRUE(events_.empty());
}

TEST_F(DownloadTest, APackagedCopyNeverDownloadsEvenInAPortableLayout) {
  fakes_.script("GET", kReleaseRoute, FakeAnswer{200, "x", "application/octet-stream"});
  UpdateDownloadContext ctx = context();
  // The address, the digest's form and the folder layout are all acceptable here, so this flag
  // alone decides.
  ctx.packaged = true;
  Result<DownloadedRelease> done = download_tessaryn_update(url(), std::string(64, 'a'), ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kUpdatedBySystem);
  EXPECT_TRUE(fakes_.requests().empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(launched_.empty());
}

TEST_F(DownloadTest, TheChannelTellsThePackagedThePortableAndTheUnmanagedCopyApart) {
  struct Case {
    bool packaged;
    fs::path data_dir;  // empty: the portable layout's
    std::string_view channel;
  };
  // The data folder must have both the right place and the right name: Data beside the program is
  // still unmanaged. The packaged flag wins over either layout.
  const std::vector<Case> cases = {
      {false, {}, kPortableChannel},
      {false, folder_.path() / "elsewhere" / "TessarynData", kUnmanagedChannel},
      {false, program_folder_ / "Data", kUnmanagedChannel},
      {true, {}, kStoreChannel},
      {true, folder_.path() / "elsewhere" / "TessarynData", kStoreChannel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir.string() + (c.packaged ? " packaged" : ""));
    data_dir_override_ = c.data_dir;
    UpdateDownloadContext ctx = context();
    ctx.packaged = c.packaged;
    EXPECT_EQ(distribution_channel(ctx), c.channel);
  }
  UpdateDownloadContext unknown = context();
  unknown.running_program = [] { return fs::path(); };
  EXPECT_EQ(distribution_channel(unknown), kUnmanagedChannel);
}

TEST_F(DownloadTest, ServerAndTransferFailuresHaveTheirTexts) {
  fakes_.script("GET", kReleaseRoute, FakeAnswer{404, "{}"});
  EXPECT_EQ(download_tessaryn_update(url(), std::string(64, 'a'), context()).error(),
            std::string(kServerStatus) + "404 Not Found");

  FakeAnswer stall{200, std::string(100'000, 'x'), "application/octet-stream"};
  // The server goes quiet after 1000 of 100,000 bytes, and the 300 ms limit set below turns the
  // silence into an interrupted download.
  stall.stall_after_body_bytes = 1000;
  fakes_.script("GET", kReleaseRoute, stall);
  UpdateDownloadContext ctx = context();
  ctx.client.body_timeout = 300ms;
  EXPECT_EQ(download_tessaryn_update(url(), std::string(64, 'a'), ctx).error(), kInterrupted);

  // Pieces 100 ms apart stay within the wait: the download arrives whole and is checked.
  const std::string slow = "/probe/slow-body?chunks=5&gap_ms=100";
  std::string body;
  for (int i = 0; i < 5; ++i) body += "chunk\n";
  events_.clear();
  // The digest fits these 30 bytes, so the check gets as far as the signature, which plain text
  // does not have.
  Result<DownloadedRelease> done = download_tessaryn_update(url(slow), digest_of(Bytes(body.begin(), body.end())), ctx);
  EXPECT_EQ(done.error(), kSignatureMissing);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "downloading", "verifying"}));
  EXPECT_EQ(events_.back().downloaded_bytes, body.size());

  fakes_.script("GET", kReleaseRoute, FakeAnswer{200, "", "application/octet-stream", {}, std::nullopt, 0, true});
  EXPECT_EQ(download_tessaryn_update(url(), std::string(64, 'a'), ctx).error(), kInterrupted);
}

TEST(UpdateDisplayName, UnsafeCharactersBecomeUnderscoresAndEmptyNamesTheDefault) {
  EXPECT_EQ(portable_update_file_name("a:b?.RUN"), "a_b_.RUN");
  EXPECT_EQ(portable_update_file_name(" ..Tessaryn 1.run.. "), "Tessaryn 1.run");
  // The hexadecimal escape ends at y because y is not a hexadecimal digit; a letter from a to f
  // there would be read as part of it.
  EXPECT_EQ(portable_update_file_name("x\x01y|z"), "x_y_z");
  EXPECT_EQ(portable_update_file_name(" ... "), kDefaultDisplayName);
}

// The download's hashing thread: what it consumes is exactly what was pushed, in order, whatever
// the queue's room; a failure there ends the feed for the pusher and is never taken for success.
TEST(DownloadHashingFeed, ConsumesEveryPieceInOrderWhateverTheRoom) {
  Bytes pushed;
  // The second term shifts the pattern by one every 256 bytes: byte 0 is 0 and byte 256 is 1.
  // Without it the data would repeat, and swapped stretches could go unnoticed.
  for (std::size_t i = 0; i < 3000; ++i) pushed.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
  for (const std::size_t room : {std::size_t{1}, std::size_t{2}, std::size_t{32}}) {
    SCOPED_TRACE(room);
    Bytes consumed;
    std::size_t calls = 0;
    ByteFeed feed(
        [&](std::span<const std::uint8_t> piece) {
          consumed.insert(consumed.end(), piece.begin(), piece.end());
          ++calls;
        },
        room);
    // Pieces of 0 to 99 bytes, an empty one among them.
    std::size_t pieces = 0;
    // The sizes run 0, 1, 2 and so on. The first 77 pieces hold 2926 bytes and the next takes the
    // remaining 74, which makes 78 pieces. The empty one leaves the position alone but still
    // raises the count, so the loop moves on.
    for (std::size_t at = 0, n = 0; at < pushed.size(); at += n, ++pieces) {
      n = std::min<std::size_t>(pieces % 100, pushed.size() - at);
      ASSERT_TRUE(feed.push(std::span(pushed).subspan(at, n)));
    }
    ASSERT_TRUE(feed.finish());
    EXPECT_EQ(consumed, pushed);
    EXPECT_EQ(calls, pieces);
    // A finished feed refuses further pieces and must not consume them on the caller's thread
    // either, although its own thread has ended.
    EXPECT_FALSE(feed.push(std::span(pushed).first(1)));
    EXPECT_EQ(calls, pieces);
  }
}

TEST(DownloadHashingFeed, AFailureWhileConsumingEndsTheFeedAndNothingAfterItIsConsumed) {
  for (const std::size_t room : {std::size_t{1}, std::size_t{32}}) {
    SCOPED_TRACE(room);
    std::size_t calls = 0;
    ByteFeed feed(
        [&](std::span<const std::uint8_t>) {
          if (++calls == 3) throw std::bad_alloc();
        },
        room);
    const Bytes piece(64, 0x5A);
    // When the failure shows depends on the threads, so single results are ignored. With a room of
    // 32 at most 35 pieces are accepted: two consumed, one that throws and 32 queued. After 200
    // tries the next push must fail.
    for (int i = 0; i < 200; ++i) (void)feed.push(piece);  // never waits on a thread that has ended
    EXPECT_FALSE(feed.push(piece));
    EXPECT_FALSE(feed.finish());
    EXPECT_EQ(calls, 3u);
  }
}

TEST(DownloadHashingFeed, GoingAwayUnfinishedEndsItsThread) {
  std::size_t calls = 0;
  {
    ByteFeed feed([&](std::span<const std::uint8_t>) { ++calls; }, 4);
    const Bytes piece(16, 1);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(feed.push(piece));
  }
  // The feed's destructor has joined the thread, so the plain counter can be read. At most 4
  // pieces can still be queued when the feed goes, and these are dropped, so the exact count
  // varies.
  EXPECT_LE(calls, 100u);
}

}  // namespace
}  // namespace tessaryn::update
