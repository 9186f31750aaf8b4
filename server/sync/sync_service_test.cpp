/*
 * Calls the sync routes' handlers in process, as a listener would, and checks both their answers
 * and what the store holds afterwards. A Rig owns a SQLite file in a temporary folder, a clock the
 * tests move by hand and the route list; its helpers build requests with the right deployment
 * token, bind an authenticator and write honest upload bodies that tests then spoil. Most cases
 * follow one path: bind, upload with a code or token, then download or read the rows in a
 * transaction. With replays refused, a code passes once for each kind of request, so tests either
 * move the clock a step between uploads or build the rig with replays let through. The Transact
 * test stands apart and calls transact() directly over a failing store or failing work.
 */
#include "server/sync/sync_service.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "server/core/answer.hpp"
#include "server/store/store.hpp"
#include "server/core/still_clock_test_support.hpp"
#include "server/store/store_wrappers_test_support.hpp"
#include "server/sync/accounts.hpp"

namespace tessaryn::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One value goes into both the settings and the header Rig::call adds, so a request made through
// the rig passes the deployment check, and a test of that check has to build its request itself.
constexpr std::string_view kSyncToken = "deployment-token";
using testing::kNow;

// Owns a fresh folder for one test and deletes it with all its contents at the end. Whatever keeps
// files open inside it must be destroyed first.
struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // of its own and not a literal.
    std::string pattern = (fs::temp_directory_path() / "tessaryn-sync-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

using testing::StillClock;

// Fresh settings for each call, so a test may change its copy without touching another's. Pass
// false where a test sends one code several times for the same kind of request.
std::shared_ptr<SyncSettings> settings(bool refuse_replays = true) {
  auto s = std::make_shared<SyncSettings>();
  s->codes.refuse_replays = refuse_replays;
  s->sync_token = SecretString(std::string(kSyncToken));
  s->server_key = SecretBytes(32);
  // Gives the 32 key bytes differing values: 0, 7, 14 and so on up to 31 * 7 = 217, which still
  // fits a byte without wrapping.
  for (std::size_t i = 0; i < 32; ++i) s->server_key[i] = static_cast<std::uint8_t>(i * 7);
  // A low limit, reached after three wrong codes; the test of the limit sends exactly that many
  // before it expects a 429.
  s->codes.account_failures = 3;
  return s;
}

// The raw bytes of the authenticator secret. bind() sends them as Base64 and code() computes from
// them, so the two have to use the same value.
const std::vector<std::uint8_t> kSecret = {'s', 'e', 'c', 'r', 'e', 't', '-', 'b', 'y', 't', 'e', 's', '-', '4', '2'};

// The service over a store file, called as the listener would.
struct Rig {
  // The handlers get the settings here but the store only with each call, through the Context.
  // That is why a test can reopen the store or swap the routes on a living rig.
  explicit Rig(bool refuse_replays = true) : routes(sync_routes(settings(refuse_replays))) {}
  // The order of these members matters: url is built from folder and store from url, and
  // destruction runs backwards, so the store closes its database before the folder is removed.
  TempFolder folder;
  std::string url = "sqlite://" + (folder.path / "server.db").string();
  std::unique_ptr<Store> store = std::move(*open_store(url));
  StillClock clock;
  std::vector<Route> routes;
  // The store the handlers are given, when not `store` itself.
  Store* serving = nullptr;

  // The code valid at a time in milliseconds. The integer division gives every moment of one step
  // the same code. The default is the fixed start time, so once a test has moved the clock it must
  // pass clock.ms.
  std::string code(std::int64_t at = kNow) const { return totp_code_at_step(kSecret, at / kTotpStepMs); }

  // Finds the route by its exact pattern text and not by matching a path, so the caller fills in
  // the path parameters itself. An unknown pair fails the test and gives a default Response. Apart
  // from the arguments it changes nothing in the rig, which lets several threads call it at once.
  Response call(std::string method, std::string pattern, std::map<std::string, std::string, std::less<>> params,
                std::vector<std::pair<std::string, std::string>> headers, std::string body = "",
                std::string address = "192.0.2.1") {
    for (const Route& route : routes) {
      if (route.method != method || route.pattern != pattern) continue;
      Request r;
      r.method = method;
      r.headers = std::move(headers);
      // Added after the caller's own headers, on every call; a request with a wrong deployment
      // token cannot be made through this method.
      r.headers.emplace_back("x-sync-token", std::string(kSyncToken));
      r.body = std::move(body);
      r.params = std::move(params);
      r.client_address = std::move(address);
      // serving wins when it is set, so a test can put a wrapper between the handlers and the
      // store and still read the plain store directly.
      Context ctx{serving ? *serving : *store, clock, system_random()};
      return route.handler(r, ctx);
    }
    ADD_FAILURE() << "no route " << method << " " << pattern;
    return {};
  }
  // A call on one vault of the fixed account "acct". The suffix picks the route below the vault:
  // empty for the vault's file itself, "/backups" for its backups, "/totp" for the binding.
  Response vault(std::string method, std::string suffix, std::vector<std::pair<std::string, std::string>> headers,
                 std::string body = "", std::string vault_id = "vault-1") {
    return call(std::move(method), "/sync/api/v1/sync/vaults/{account_id}/{vault_id}" + suffix,
                {{"account_id", "acct"}, {"vault_id", std::move(vault_id)}}, std::move(headers), std::move(body));
  }
  // Binds the secret by sending it with its own code, and returns the answer, which carries the
  // device and the backup token. It uses the code of the start time, so call it before moving the
  // clock.
  Json bind() {
    Response r = vault("POST", "/totp", {},
                       Json{{"totp_code", code()}, {"totp_secret_base64", base64_encode(kSecret)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  // An honest upload body: the digest is that of the bytes, and the operation id follows from the
  // generation, so generation 2 gives "op-2". It leaves size_bytes out. Tests that need a lie
  // parse the result, change one member and dump it again.
  static std::string upload(std::string_view bytes, std::optional<std::uint64_t> expected, std::uint64_t generation) {
    Json body = {{"ciphertext_base64", base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})},
                 {"sha256_hash", sha256_hex(bytes)},
                 {"version_tag", "t"},
                 {"generation", generation},
                 {"sync_schema", 2},
                 {"operation_id", "op-" + std::to_string(generation)}};
    // No expectation is sent as an explicit null. The generation is then not compared: the test
    // with many devices uploads this way over an existing file and expects 200 each time.
    body["expected_previous_generation"] = expected ? Json(*expected) : Json(nullptr);
    return body.dump();
  }
  // The raw bytes of the database and its write-ahead log. Recent commits may still sit in the log
  // alone, so searching only server.db could miss them. A file that does not exist adds nothing.
  std::string file_text() const {
    std::string all;
    for (const char* name : {"server.db", "server.db-wal"}) {
      std::ifstream in(folder.path / name, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
};

TEST(SyncService, TokensAndTheAuthenticatorSecretNeverReachTheDatabaseFile) {
  Rig rig;
  const Json tokens = rig.bind();
  const std::string device = tokens["device_sync_token"], backup = tokens["backup_upload_token"];
  // The prefix "v2.code.d" is 9 characters long and 64 follow it, 73 in all. The substr(9) calls
  // below cut the prefix off, so the bare part of each token is searched for as well.
  EXPECT_EQ(device.size(), std::string("v2.code.d").size() + 64);
  EXPECT_EQ(rig.vault("POST", "", {{"x-device-sync-token", device}}, Rig::upload("abc", std::nullopt, 1)).status, 401)
      << "a device token is not an upload token";
  // An upload to the backups route also becomes the vault's current file, which is why the
  // download on the next line finds one.
  EXPECT_EQ(rig.vault("POST", "/backups", {{"x-backup-token", backup}}, Rig::upload("abc", std::nullopt, 1)).status, 200);
  EXPECT_EQ(rig.vault("GET", "", {{"x-device-sync-token", device}}).status, 200);
  const std::string file = rig.file_text();
  // Without this the searches below would pass on an empty text and prove nothing.
  ASSERT_FALSE(file.empty());
  for (const std::string& secret : {device, backup, device.substr(9), backup.substr(9),
                                    std::string(kSecret.begin(), kSecret.end()), base64_encode(kSecret)})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  // The counterpart of the searches above: stored bytes do show up in the text, so not finding a
  // secret there means something.
  EXPECT_NE(file.find("abc"), std::string::npos) << "the envelope itself is stored as received";
}

TEST(SyncService, ARemoteAssistedAccountsAuthenticatorIsReplacedByNoOtherSecretsCode) {
  // Replays are let through because bind() runs twice here with the same code.
  Rig rig(false);
  rig.bind();
  // The account is a remote-assisted vault's: its authenticator guards the key share.
  ASSERT_TRUE(rig.store->in_transaction(Store::Mode::write, [](Transaction& tx) {
    return tx.put_remote_vault({"acct", "vault-1", {1, 2, 3}, 1, "t"});
  }));
  const std::vector<std::uint8_t> other = {'a', 'n', 'o', 't', 'h', 'e', 'r', '-', 's', 'e', 'c', 'r', 'e', 't'};
  // This code is right for the secret it is sent with, so the 409 below comes from the binding
  // that already exists and not from a failed code check.
  const std::string other_code = totp_code_at_step(other, kNow / kTotpStepMs);
  // A valid code of the caller's own secret, for this vault and for another of the account.
  for (const char* vault_id : {"vault-1", "vault-2"}) {
    const Response r = rig.vault("POST", "/totp", {},
                                 Json{{"totp_code", other_code}, {"totp_secret_base64", base64_encode(other)}}.dump(),
                                 vault_id);
    EXPECT_EQ(r.status, 409) << vault_id << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body)["error"], "totp_already_bound");
  }
  // The bound one still binds, and only its codes open the vault.
  rig.bind();
  EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", rig.code()}}).status, 404);  // no file yet, but let in
  EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", other_code}}).status, 401);
}

TEST(SyncService, OfTwoUploadsOverOneGenerationExactlyOneWins) {
  // Both devices send the current code: replays are let through here, so the generation alone decides.
  Rig rig(false);
  rig.bind();
  ASSERT_EQ(rig.vault("POST", "", {{"x-totp-code", rig.code()}}, Rig::upload("first", std::nullopt, 1)).status, 200);
  for (int round = 0; round < 20; ++round) {
    // Round 0 replaces generation 1 with 2 and round 19 replaces 20 with 21, so the vault ends at
    // 21. Each round relies on the one before having stored exactly one file.
    const std::uint64_t base = 1 + static_cast<std::uint64_t>(round);
    int statuses[2] = {0, 0};
    std::thread threads[2];
    // Each thread writes only its own element of statuses, and both are joined before the array is
    // read, so no lock is needed.
    for (int i = 0; i < 2; ++i)
      threads[i] = std::thread([&, i] {
        statuses[i] = rig.vault("POST", "", {{"x-totp-code", rig.code()}},
                                Rig::upload("dev" + std::to_string(i) + "-" + std::to_string(round), base, base + 1))
                          .status;
      });
    for (auto& t : threads) t.join();
    // Either thread may win; sorting puts the winner's 200 ahead of the loser's 409 whichever it
    // was.
    std::sort(std::begin(statuses), std::end(statuses));
    EXPECT_EQ(statuses[0], 200) << round;
    EXPECT_EQ(statuses[1], 409) << round;
  }
  auto held = rig.store->list_vaults("acct");
  EXPECT_EQ(held->at(0).generation, 21u);
}

// A database runs a writer's work again when the commit met another writer's: what is stored is
// the second run's alone, as if the first never was.
TEST(SyncService, UploadsWhoseWorkRunsAgainAreStoredOnceAndTheGenerationStillDecides) {
  // Both uploads made with a code below use the same one, so replays are let through.
  Rig rig(false);
  testing::RerunningStore rerunning(*rig.store);
  // Every handler now works through the wrapper, while the checks further down read rig.store
  // itself and see what was really kept.
  rig.serving = &rerunning;
  const Json tokens = rig.bind();
  const std::string backup = tokens["backup_upload_token"];
  ASSERT_EQ(rig.vault("POST", "/backups", {{"x-backup-token", backup}}, Rig::upload("first", std::nullopt, 1)).status,
            200);
  const Response second = rig.vault("POST", "", {{"x-totp-code", rig.code()}}, Rig::upload("second", 1, 2));
  ASSERT_EQ(second.status, 200) << second.body;
  // Still expects generation 1 after "second" made it 2, so it is refused although its work, too,
  // is run again.
  EXPECT_EQ(rig.vault("POST", "", {{"x-totp-code", rig.code()}}, Rig::upload("late", 1, 2)).status,
            409);
  // The binding, the backup upload and the two code uploads are four calls that write, and each is
  // expected to have been run again at least once.
  EXPECT_GE(rerunning.reruns, 4);
  ASSERT_TRUE(rig.store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto vault = tx.vault("acct", "vault-1");
    auto ops = tx.operation_ids("acct", "vault-1");
    auto backups = tx.backups("acct", "vault-1");
    // The outer results say whether the reads worked; failing the transaction here keeps the lines
    // below from dereferencing an error.
    if (!vault || !ops || !backups) return fail("unreadable");
    EXPECT_EQ((*vault)->current->bytes, "second");
    EXPECT_EQ((*vault)->previous->bytes, "first");
    // Each accepted upload's id stands here once. A run that left its writes behind would show as
    // a repeated id or as a second backup below.
    EXPECT_EQ(*ops, (std::vector<std::string>{"op-1", "op-2"}));
    EXPECT_EQ(backups->size(), 1u);
    return ok();
  }));
  const Response download = rig.vault("GET", "", {{"x-device-sync-token", tokens["device_sync_token"]}});
  EXPECT_EQ(download.status, 200);
  EXPECT_NE(download.body.find(base64_encode(std::span(reinterpret_cast<const std::uint8_t*>("second"), 6))), std::string::npos) << download.body;
}

// Two servers over one database, each keeping the answers of the vaults it served: a file another
// server stored is what the next GET answers, and a kept answer is the uncached one byte for byte.
TEST(SyncService, KeptAnswersNeverServeAnotherFileThanTheDatabaseHolds) {
  Rig rig(false);
  // The rig's own routes have no answer cache, so their GET is the yardstick the kept answers are
  // compared with.
  const std::vector<Route> plain = rig.routes;
  // Each call makes its own cache of 1 MiB, so the two servers share the database but not their
  // answers.
  auto with_cache = [] {
    auto s = settings(false);
    s->answers = std::make_shared<AnswerCache>(std::size_t{1} << 20);
    return s;
  };
  // The settings are held by name as well as by the routes, so the test can look into a server's
  // cache afterwards.
  const auto a_settings = with_cache(), b_settings = with_cache();
  const std::vector<Route> a = sync_routes(a_settings), b = sync_routes(b_settings);
  const Json tokens = rig.bind();
  const std::string device = tokens["device_sync_token"];
  // Points the rig at the given server and leaves it there, so the test sets rig.routes again
  // before each upload.
  const auto get = [&](const std::vector<Route>& server) {
    rig.routes = server;
    Response r = rig.vault("GET", "", {{"x-device-sync-token", device}});
    // An answer may come as a shared buffer in place of an own body. Copying it into body lets the
    // comparisons treat kept and plain answers alike.
    if (r.shared_body) r.body = r.shared_body->view();
    return r;
  };
  const auto holds = [](const Response& r, std::string_view bytes) {
    return r.status == 200 &&
           r.body.find(base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) !=
               std::string::npos;
  };
  rig.routes = a;
  ASSERT_EQ(rig.vault("POST", "/backups", {{"x-backup-token", tokens["backup_upload_token"]}},
                      Rig::upload("first", std::nullopt, 1)).status, 200);
  EXPECT_TRUE(holds(get(a), "first"));
  // Both servers have now answered with "first", so after b stores "second" a is left with an
  // answer that is out of date.
  EXPECT_TRUE(holds(get(b), "first"));
  EXPECT_GT(a_settings->answers->kept_bytes(), 0u);

  rig.routes = b;
  ASSERT_EQ(rig.vault("POST", "", {{"x-totp-code", rig.code()}}, Rig::upload("second", 1, 2)).status, 200);
  const Response after = get(a);
  EXPECT_TRUE(holds(after, "second")) << after.body;
  // Asked twice after the change: the second answer has to equal the first and also the one of the
  // server without a cache.
  const Response again = get(a);
  EXPECT_EQ(again.body, after.body);
  EXPECT_EQ(again.body, get(plain).body);
}

// What a failed store answers: a failure the client may send again is a 503 with Retry-After,
// any other a 500; the store's text (its first line) goes to the log, never into the answer.
TEST(Transact, AStorageFailureIsLoggedAndAnsweredRetryableOrNot) {
  auto inner = std::move(*open_store("sqlite::memory:"));
  StillClock clock;
  // The retryable cases start with the exact prefix constant. The last row below looks much like
  // it but lacks the colon, and so is expected to get a plain 500.
  const std::string retry = std::string(kRetryableStorageError) + "the database is failing over";
  struct Case {
    std::string error;
    int status;
    bool retry_after;
  } cases[] = {
      {retry, 503, true},
      {retry + "\nDETAIL: Key (digest)=(\\x5eC12e7) already exists.", 503, true},
      {"storage: step: disk I/O error", 500, false},
      {"storage (retry) without its colon", 500, false},
  };
  for (const Case& c : cases) {
    // A failure can come from two places: the store refuses the transaction, and then the work
    // must not run at all, or the store is fine and the work itself returns the error. Both have
    // to give the same answer and the same log line.
    for (const bool from_work : {false, true}) {
      testing::FailingStore failing(*inner, c.error);
      std::vector<std::string> lines;
      // The cast makes both arms of the conditional Store lvalues, so ctx refers to the chosen
      // store itself.
      Context ctx{from_work ? *inner : static_cast<Store&>(failing), clock, system_random(),
                  [&](std::string_view line) { lines.emplace_back(line); }};
      const Response r = transact(ctx, Store::Mode::write, [&](Transaction&) -> Result<Response> {
        if (from_work) return fail(c.error);
        ADD_FAILURE() << "the work of a failed transaction ran";
        return Response{};
      });
      EXPECT_EQ(r.status, c.status) << c.error;
      EXPECT_EQ(Json::parse(r.body), (Json{{"error", "storage_unavailable"}}));
      const bool has_retry_after =
          std::find(r.headers.begin(), r.headers.end(), std::pair<std::string, std::string>{"Retry-After", "1"}) !=
          r.headers.end();
      EXPECT_EQ(has_retry_after, c.retry_after) << c.error;
      // Both searches must stop at the same place. In {"error":"storage_unavailable"} each finds
      // position 10; store text placed before the error name would move the first one.
      EXPECT_EQ(r.body.find("storage"), r.body.find("storage_unavailable")) << "no store text in the answer";
      // Asserted and not just expected, because lines[0] is read next.
      ASSERT_EQ(lines.size(), 1u);
      // For an error of one line find gives npos and substr takes the whole text; for the one with
      // a DETAIL line only the part before the break has to be in the log.
      EXPECT_NE(lines[0].find(c.error.substr(0, c.error.find('\n'))), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].find("5eC12e7"), std::string::npos) << "a detail line may quote a row's values";
      EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    }
  }
  // A work that answers, refusals included, logs nothing.
  std::vector<std::string> lines;
  Context ctx{*inner, clock, system_random(), [&](std::string_view line) { lines.emplace_back(line); }};
  EXPECT_EQ(transact(ctx, Store::Mode::write, [](Transaction&) -> Result<Response> { return error_response(409, "x"); })
                .status,
            409);
  EXPECT_TRUE(lines.empty());
}

TEST(SyncService, DownloadsWithATokenAnswerWhileAWriterHoldsTheStore) {
  Rig rig(false);
  // The tokens are made before the writer takes the lock, because the binding has to write too.
  const Json tokens = rig.bind();
  const std::string device = tokens["device_sync_token"], backup = tokens["backup_upload_token"];
  ASSERT_EQ(rig.vault("POST", "", {{"x-totp-code", rig.code()}}, Rig::upload("first", std::nullopt, 1)).status, 200);
  // Another writer keeps the store's write lock until every download has answered: a download
  // queued behind it would wait out the busy timeout and answer 500.
  std::latch holding(1), downloads_done(1);
  std::thread writer([&] {
    auto st = rig.store->in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
      if (auto st = tx.ensure_vault("acct", "vault-2", "now"); !st) return st;
      // Signalled from inside the transaction and after its first write, so the readers start only
      // once the lock is really held.
      holding.count_down();
      downloads_done.wait();
      return ok();
    });
    EXPECT_TRUE(st);
  });
  holding.wait();
  // Sized in advance, so the vector never moves while threads write to it. Call k of reader i owns
  // element i * 3 + k: reader 2's second call writes element 7, and 4 readers with 3 calls fill
  // all 12.
  std::vector<int> statuses(12);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < 4; ++i)
    readers.emplace_back([&, i] {
      for (std::size_t k = 0; k < 3; ++k) {
        // Each reader downloads the file twice and then lists the backups, so both token routes
        // are tried under the lock.
        const bool list = k == 2;
        statuses[i * 3 + k] = list ? rig.vault("GET", "/backups", {{"x-backup-token", backup}}).status
                                   : rig.vault("GET", "", {{"x-device-sync-token", device}}).status;
      }
    });
  // The readers are joined before the writer is released. The other way round, a download that had
  // waited for the lock would still answer 200 and the test would pass wrongly.
  for (auto& t : readers) t.join();
  downloads_done.count_down();
  writer.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
}

TEST(SyncService, ManyDevicesDownloadingAndUploadingAtOnceAreNeverAnsweredAStorageFailure) {
  // The uploading threads send one and the same code again and again, which needs replays let
  // through.
  Rig rig(false);
  const Json tokens = rig.bind();
  const std::string device = tokens["device_sync_token"], backup = tokens["backup_upload_token"];
  ASSERT_EQ(rig.vault("POST", "", {{"x-totp-code", rig.code()}}, Rig::upload("first", std::nullopt, 1)).status, 200);
  constexpr int kThreads = 12, kCalls = 25;
  // One list per thread, and a thread appends only to its own, so the lists need no lock.
  std::vector<std::vector<int>> statuses(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Holds each thread until all twelve have arrived, so that their calls really overlap.
      start.arrive_and_wait();
      for (int k = 0; k < kCalls; ++k) {
        // Differs for every call of every thread, from 2 up to 2 + 11 * 25 + 24 = 301, and with it
        // the operation id that upload() derives from it.
        const std::uint64_t generation = 2 + static_cast<std::uint64_t>(i * kCalls + k);
        const std::string bytes = "dev" + std::to_string(i) + "-" + std::to_string(k);
        // Of the 12 threads, 0, 4 and 8 upload with a code, 1, 5 and 9 upload with the backup
        // token and the other six download. The uploads expect no previous generation, so losing a
        // race is no conflict and every call should answer 200.
        Response r = i % 4 == 0   ? rig.vault("POST", "", {{"x-totp-code", rig.code()}},
                                              Rig::upload(bytes, std::nullopt, generation))
                     : i % 4 == 1 ? rig.vault("POST", "/backups", {{"x-backup-token", backup}},
                                              Rig::upload(bytes, std::nullopt, generation))
                                  : rig.vault("GET", "", {{"x-device-sync-token", device}});
        statuses[i].push_back(r.status);
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i)
    for (int status : statuses[i]) EXPECT_EQ(status, 200) << "caller " << i;
  // Three threads upload backups, 25 each, so 75 are listed. The uploads made with a code add
  // none.
  EXPECT_EQ(rig.store->list_vaults("acct")->at(0).backups, static_cast<std::uint64_t>(kThreads / 4 * kCalls));
}

TEST(SyncService, TheDownloadTextIsTheDumpOfItsRecordByteForByte) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // Sizes 0 to 3 go through each Base64 padding case, and the last row has 513 bytes with every
  // byte value among them. The tags hold quotes, a backslash, control characters, non-Latin script
  // and bytes that are no UTF-8; the largest 64-bit generation checks the number's width.
  const std::vector<StoredFile> files = {
      {"", sha256_hex(""), "t", "2026-01-01T00:00:00Z", 0},
      {"a", sha256_hex("a"), "v\"q\\\n\x01", "2026-01-01T00:00:00.123Z", 7},
      {"ab", sha256_hex("ab"), "版本/\x7f", "now", 1},
      {"abc", sha256_hex("abc"), "bad\xff\xfeutf8", "now", 2},
      {every_byte + every_byte + "x", sha256_hex(every_byte), "", "", UINT64_MAX},
  };
  // And through the route: the bytes uploaded come back, after a second upload shifted them.
  Rig rig;
  const std::string device = rig.bind()["device_sync_token"];
  // 256 + 100000 bytes, so every byte value and a large body go through the decoding, the store
  // and the encoding.
  const std::string big = every_byte + std::string(100'000, 'z');
  ASSERT_EQ(rig.vault("POST", "", {{"x-totp-code", rig.code()}}, Rig::upload(big, std::nullopt, 1)).status, 200);
  // Replays are refused in this rig, so the second upload needs the code of the next step.
  rig.clock.ms += kTotpStepMs;
  ASSERT_EQ(rig.vault("POST", "", {{"x-totp-code", rig.code(rig.clock.ms)}}, Rig::upload(big + "2", 1, 2)).status, 200);
  Response got = rig.vault("GET", "", {{"x-device-sync-token", device}});
  ASSERT_EQ(got.status, 200);
  const Json answer = Json::parse(got.body);
  const std::string second = big + "2";
  EXPECT_EQ(answer["ciphertext_base64"],
            base64_encode({reinterpret_cast<const std::uint8_t*>(second.data()), second.size()}));
  EXPECT_EQ(answer["size_bytes"], second.size());
  EXPECT_EQ(answer["sha256_hash"], sha256_hex(second));
  // The dump has to be compact, leave non-ASCII text unescaped and replace invalid UTF-8; with
  // nlohmann's default handler the tag holding bad bytes would throw instead of giving a text to
  // compare.
  for (const StoredFile& file : files)
    EXPECT_EQ(file_download_text(file),
              file_download_json(file).dump(-1, ' ', false, Json::error_handler_t::replace))
        << file.version_tag;
}

TEST(SyncService, AnUploadWhoseDigestOrSizeLiesIsRefusedAndNothingIsStored) {
  Rig rig;
  rig.bind();
  Json lying_digest = Json::parse(Rig::upload("abc", std::nullopt, 1));
  lying_digest["sha256_hash"] = sha256_hex("abd");
  Json lying_size = Json::parse(Rig::upload("abc", std::nullopt, 1));
  // upload() sends no size_bytes, so this adds the member: 4 for a body of 3 bytes, with the
  // digest left right so that only the size is wrong.
  lying_size["size_bytes"] = 4;
  // The last two rows never get as far as a digest: an object that names one member twice, and a
  // body that is an array and not an object.
  const struct {
    std::string body;
    int status;
    std::string error;
  } rows[] = {{lying_digest.dump(), 400, "sha256_mismatch"},
              {lying_size.dump(), 400, "size_mismatch"},
              {R"({"ciphertext_base64":"YWJj","ciphertext_base64":"YWJk"})", 400, "invalid_json"},
              {"[1]", 400, "invalid_json"}};
  for (const auto& row : rows) {
    // A refused upload can still spend its code, so each row gets a fresh one; otherwise a later
    // row might answer 401 and hide the refusal it is meant to show.
    rig.clock.ms += kTotpStepMs;
    Response r = rig.vault("POST", "", {{"x-totp-code", rig.code(rig.clock.ms)}}, row.body);
    EXPECT_EQ(r.status, row.status) << row.body;
    EXPECT_EQ(Json::parse(r.body)["error"], row.error) << row.body;
  }
  rig.clock.ms += kTotpStepMs;
  // 404 and not 401: the code was let in and there is no file, so none of the refused bodies was
  // stored.
  EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", rig.code(rig.clock.ms)}}).status, 404);
}

// An upload's file is decoded and digested before its transaction; its refusals still come in the
// order of the checks: the caller, the fields, the Base64, the digest, the size, the generation.
TEST(SyncService, AnUploadsRefusalsComeInTheOrderOfItsChecks) {
  Rig rig;
  rig.bind();
  // Takes an honest body, lets the row change it and gives the text back, so everything a row does
  // not mention stays valid.
  auto body = [](auto change) {
    Json b = Json::parse(Rig::upload("abc", std::nullopt, 1));
    change(b);
    return b.dump();
  };
  // Every row but the last breaks two checks at once and expects the error of the earlier one. A
  // wrong digest together with a wrong size, for instance, has to answer sha256_mismatch. The last
  // row breaks only the generation, expecting 7 where no file is held.
  const struct {
    std::string token;  // a backup token, else the code
    std::string body;
    int status;
    std::string error;
  } rows[] = {
      {"v2.code.bwrong", body([](Json& b) { b["sha256_hash"] = sha256_hex("abd"); }), 401, "token_invalid"},
      {"", body([](Json& b) { b["ciphertext_base64"] = "!!!!"; b.erase("generation"); }), 400, "invalid_request"},
      {"", body([](Json& b) { b["ciphertext_base64"] = "!!!!"; b["sha256_hash"] = sha256_hex("abd"); }), 400,
       "ciphertext_invalid"},
      {"", body([](Json& b) { b["sha256_hash"] = sha256_hex("abd"); b["size_bytes"] = 4; }), 400, "sha256_mismatch"},
      {"", body([](Json& b) { b["sha256_hash"] = sha256_hex("abd"); b["expected_previous_generation"] = 7; }), 400,
       "sha256_mismatch"},
      {"", body([](Json& b) { b["size_bytes"] = 4; b["expected_previous_generation"] = 7; }), 400, "size_mismatch"},
      {"", body([](Json& b) { b["expected_previous_generation"] = 7; }), 409, "sync_conflict"},
  };
  for (const auto& row : rows) {
    rig.clock.ms += kTotpStepMs;
    // A row with a token goes to the backups route, the others send a fresh code to the vault's
    // own route.
    Response r = row.token.empty()
                     ? rig.vault("POST", "", {{"x-totp-code", rig.code(rig.clock.ms)}}, row.body)
                     : rig.vault("POST", "/backups", {{"x-backup-token", row.token}}, row.body);
    EXPECT_EQ(r.status, row.status) << row.body.substr(0, 200);
    EXPECT_EQ(Json::parse(r.body)["error"], row.error) << row.body.substr(0, 200);
  }
  // Nothing of the refused uploads stays: no file, no operation id, no backup.
  ASSERT_TRUE(rig.store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto vault = tx.vault("acct", "vault-1");
    auto ops = tx.operation_ids("acct", "vault-1");
    auto backups = tx.backups("acct", "vault-1");
    if (!vault || !ops || !backups) return fail("unreadable");
    // Either is fine: no vault row at all, or a row that holds no current file.
    EXPECT_TRUE(!*vault || !(*vault)->current);
    EXPECT_TRUE(ops->empty());
    EXPECT_TRUE(backups->empty());
    return ok();
  }));
}

// A digest found to lie once the upload's statements have written undoes them, on either route and
// over a file already held; the next honest upload is stored as though the lying one never came.
TEST(SyncService, AnUploadWhoseDigestLiesLeavesNothingOfItsWrites) {
  Rig rig;
  const Json tokens = rig.bind();
  const std::string backup = tokens["backup_upload_token"];
  ASSERT_EQ(rig.vault("POST", "/backups", {{"x-backup-token", backup}}, Rig::upload("first", std::nullopt, 1)).status,
            200);
  for (const bool backups : {true, false}) {
    // Expects generation 1, which is the one held, so the digest is the only thing wrong with this
    // body and the generation check cannot be what refuses it.
    Json lying = Json::parse(Rig::upload("second", 1, 2));
    lying["sha256_hash"] = sha256_hex("other");
    rig.clock.ms += kTotpStepMs;
    const Response r = backups ? rig.vault("POST", "/backups", {{"x-backup-token", backup}}, lying.dump())
                               : rig.vault("POST", "", {{"x-totp-code", rig.code(rig.clock.ms)}}, lying.dump());
    EXPECT_EQ(r.status, 400) << backups;
    EXPECT_EQ(Json::parse(r.body)["error"], "sha256_mismatch") << backups;
  }
  // Gives its results through references because ASSERT_TRUE returns from the function it stands
  // in, which must therefore return void.
  auto held = [&](std::string& current, std::vector<std::string>& ops, std::size_t& backups) {
    ASSERT_TRUE(rig.store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
      auto vault = tx.vault("acct", "vault-1");
      auto o = tx.operation_ids("acct", "vault-1");
      auto b = tx.backups("acct", "vault-1");
      // Here a missing vault or file is a failure too, since the lines below read the current
      // file's bytes.
      if (!vault || !*vault || !(*vault)->current || !o || !b) return fail("unreadable");
      current = (*vault)->current->bytes;
      ops = *o;
      backups = b->size();
      return ok();
    }));
  };
  std::string current;
  std::vector<std::string> ops;
  std::size_t backups = 0;
  held(current, ops, backups);
  EXPECT_EQ(current, "first");
  EXPECT_EQ(ops, std::vector<std::string>{"op-1"});
  EXPECT_EQ(backups, 1u);
  rig.clock.ms += kTotpStepMs;
  // Uses the same generation and operation id as the two lying uploads, so it would be refused, or
  // its id listed differently, had either of them left something behind.
  ASSERT_EQ(rig.vault("POST", "", {{"x-totp-code", rig.code(rig.clock.ms)}}, Rig::upload("second", 1, 2)).status, 200);
  held(current, ops, backups);
  EXPECT_EQ(current, "second");
  EXPECT_EQ(ops, (std::vector<std::string>{"op-1", "op-2"}));
}

// A code serves one request of its kind even when that upload is refused for its digest: the
// refusal undoes nothing of the code's acceptance.
TEST(SyncService, ACodeSpentOnAnUploadWhoseDigestLiesIsNotAcceptedAgain) {
  Rig rig;
  rig.bind();
  rig.clock.ms += kTotpStepMs;
  // Computed once and sent twice. The clock stays still between the two uploads, so the second is
  // a replay and not a code of another step.
  const std::string code = rig.code(rig.clock.ms);
  Json lying = Json::parse(Rig::upload("abc", std::nullopt, 1));
  lying["sha256_hash"] = sha256_hex("abd");
  const Response refused = rig.vault("POST", "", {{"x-totp-code", code}}, lying.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"], "sha256_mismatch");
  // This body is honest, so only the spent code can refuse it. The acceptance of the code
  // therefore outlasts the refusal of the upload.
  const Response replayed = rig.vault("POST", "", {{"x-totp-code", code}}, Rig::upload("abc", std::nullopt, 1));
  EXPECT_EQ(replayed.status, 401) << replayed.body;
  EXPECT_EQ(Json::parse(replayed.body)["error"], "totp_invalid");
}

TEST(SyncService, IdsThatAreDotSegmentsOrHoldControlsAreRefused) {
  Rig rig;
  // No authenticator is bound here. A bad id stops at 400 before the caller is looked at, while
  // the id with a slash below gets as far as the credential and answers 401.
  for (const std::string& id : std::vector<std::string>{".", "..", "", "a\nb", std::string(257, 'v')})
    EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", "000000"}}, "", id).status, 400) << id;
  // An escaped slash is part of one segment's id.
  EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", "000000"}}, "", "a/b").status, 401);
}

// Text no store could keep alike (PostgreSQL's text holds no NUL) or that no client of ours sends:
// a control character in any member of a body, or a path id that is no UTF-8, is refused before
// the store sees it, and nothing of it is kept.
TEST(SyncService, TextsWithControlCharactersAreRefusedBeforeTheStore) {
  Rig rig;
  rig.bind();
  const std::string bootstrap = "/sync/api/v1/device-authorization/devices/bootstrap";
  // A body that would be accepted as it stands; each row below spoils one member of it. The same
  // code is used to the end of the test, which works only because these refusals come before a
  // code is spent.
  const Json joining = {{"account_id", "acct"}, {"vault_id", "vault-1"},  {"device_id", "dev-1"},
                        {"totp_code", rig.code()}, {"device_name", "Laptop"}, {"platform", "linux"},
                        {"device_model", "T14"},   {"app_version", "1.0"},    {"device_public_key", "a2V5"}};
  const struct {
    const char* member;
    std::string value;
  } bad[] = {{"device_name", std::string("Lap\0top", 7)},
             {"platform", "linux\n"},
             {"device_model", "T\x01"},
             {"app_version", "1.0\x7f"},
             {"device_id", "dev\tx"},
             {"vault_id", "vault\xc2\x85"},  // U+0085, a C1 control
             {"account_id", std::string("acct\0", 5)},
             {"device_public_key", std::string("\0", 1)}};
  for (const auto& row : bad) {
    Json body = joining;
    body[row.member] = row.value;
    Response r = rig.call("POST", bootstrap, {}, {}, body.dump());
    EXPECT_EQ(r.status, 400) << row.member;
    EXPECT_EQ(Json::parse(r.body)["error"], "invalid_json") << row.member;
  }
  // A member name, deeper in the tree, in an array: the same.
  for (const std::string& body :
       {std::string(R"({"x\u0000":1})"), std::string(R"({"proof":{"device_id":"d\u001b"}})"), std::string(R"({"a":["ok","\u0000"]})")}) {
    Response r = rig.call("POST", bootstrap, {}, {}, body);
    EXPECT_EQ(r.status, 400) << body;
  }
  EXPECT_TRUE(rig.store->list_devices("")->empty()) << "no device kept";

  // The upload's stored texts.
  for (const char* member : {"version_tag", "operation_id"}) {
    Json upload = Json::parse(Rig::upload("abc", std::nullopt, 1));
    upload[member] = std::string("t\0", 2);
    // The same code is sent for both members and each answer is 400. Had the first refusal spent
    // it, the second would be a replay and answer 401.
    Response r = rig.vault("POST", "", {{"x-totp-code", rig.code()}}, upload.dump());
    EXPECT_EQ(r.status, 400) << member;
  }
  // Path ids: a byte that is no UTF-8, a C1 control.
  for (const std::string& id : {std::string("v\xff"), std::string("v\xc2\x85")})
    EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", rig.code()}}, "", id).status, 400);

  // What a program sends passes, its texts kept as they were (a name of any script among them).
  Json clean = joining;
  clean["device_name"] = "王的笔记本 Laptop";
  Response joined = rig.call("POST", bootstrap, {}, {}, clean.dump());
  ASSERT_EQ(joined.status, 200) << joined.body;
  const auto devices = rig.store->list_devices("acct");
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->at(0).device_name, "王的笔记本 Laptop");
  // The download code still passes, so the two refused path ids above did not spend it.
  EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", rig.code()}}).status, 404) << "no file was uploaded";
}

TEST(SyncService, ACodeServesEachKindOfRequestOnce) {
  Rig rig;
  // Binding the authenticator sends one code to the binding and then to the bootstrap: both pass.
  rig.bind();
  Response boot = rig.call("POST", "/sync/api/v1/device-authorization/devices/bootstrap", {}, {},
                           Json{{"account_id", "acct"}, {"vault_id", "vault-1"}, {"device_id", "dev-1"},
                                {"totp_code", rig.code()}}.dump());
  EXPECT_EQ(boot.status, 200) << boot.body;
  // A round with the code sends it to the download and then to the upload: both pass.
  EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", rig.code()}}).status, 404);
  EXPECT_EQ(rig.vault("POST", "", {{"x-totp-code", rig.code()}}, Rig::upload("abc", std::nullopt, 1)).status, 200);
  // The same code for the same kind again is a replay.
  EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", rig.code()}}).status, 401);
  // The body is a valid next generation, so only the replayed code can be the reason for the
  // refusal.
  EXPECT_EQ(rig.vault("POST", "", {{"x-totp-code", rig.code()}}, Rig::upload("abcd", 1, 2)).status, 401);
  // The next step's code serves again.
  rig.clock.ms += kTotpStepMs;
  EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", rig.code(rig.clock.ms)}}).status, 200);
}

TEST(SyncService, WrongCodesAreLimitedAndTheLimitOutlivesARestart) {
  Rig rig;
  rig.bind();
  // Uses up the three failures that settings() allows the account.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", "000000"}}).status, 401);
  // Even the right code is turned away now, so the limit is checked ahead of the code.
  Response limited = rig.vault("GET", "", {{"x-totp-code", rig.code()}});
  EXPECT_EQ(limited.status, 429);
  ASSERT_EQ(limited.headers.size(), 1u);
  EXPECT_EQ(limited.headers[0].first, "Retry-After");
  // 900 seconds are 15 minutes, the same span the clock is moved by below before the right code
  // passes again.
  EXPECT_EQ(limited.headers[0].second, "900");
  // Closes the database before it is opened again, as at a restart. The routes stay, so this shows
  // that the count is read from the database and not from the old store object.
  rig.store.reset();
  rig.store = std::move(*open_store(rig.url));
  EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", rig.code()}}).status, 429);
  rig.clock.ms += 15 * 60'000;
  // 404 says the code was accepted again; this vault never had a file.
  EXPECT_EQ(rig.vault("GET", "", {{"x-totp-code", rig.code(rig.clock.ms)}}).status, 404);
}

TEST(SyncService, EachCallerIsCheckedAsTheRouteAllows) {
  Rig rig;
  const Json code_tokens = rig.bind();
  const std::string backup = code_tokens["backup_upload_token"], device = code_tokens["device_sync_token"];
  // A token of another vault of the account.
  const std::string other = rig.vault("POST", "/backup-credential", {{"x-totp-code", rig.code()}}, "", "vault-2").body;
  const std::string other_backup = Json::parse(other)["backup_upload_token"];
  // An empty error means the body is not looked at. Both tokens come from the binding and are
  // valid, so most refusals here are for a token used on the wrong route, in the wrong header or
  // for another vault.
  const struct {
    std::string method, suffix;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  } rows[] = {
      {"GET", "", {{"x-backup-token", backup}}, 401, "token_not_allowed"},
      {"GET", "", {{"x-device-sync-token", backup}}, 401, "token_invalid"},
      {"GET", "", {{"x-device-sync-token", device + "0"}}, 401, "token_invalid"},
      {"GET", "", {}, 401, "totp_invalid"},
      {"POST", "/backups", {{"x-backup-token", other_backup}}, 401, "token_invalid"},
      {"POST", "", {{"x-device-sync-token", device}}, 401, "token_not_allowed"},
      {"GET", "/backups", {{"x-device-sync-token", device}}, 401, "token_not_allowed"},
      {"GET", "/backups", {{"x-backup-token", backup}}, 200, ""},
      {"GET", "", {{"x-device-sync-token", device}}, 404, "vault_not_found"},
  };
  for (const auto& row : rows) {
    // The POST rows send a body that would be accepted, so the answer depends on the caller alone.
    Response r = rig.vault(row.method, row.suffix, row.headers, row.method == "POST" ? Rig::upload("abc", std::nullopt, 1) : "");
    EXPECT_EQ(r.status, row.status) << row.method << row.suffix << " " << r.body;
    if (!row.error.empty()) {
      EXPECT_EQ(Json::parse(r.body)["error"], row.error) << row.method << row.suffix;
    }
  }
  // The deployment's token is checked first, in constant time, on every vault route.
  for (const Route& route : rig.routes) {
    if (route.pattern.find("/vaults/{account_id}/{vault_id}") == std::string::npos) continue;
    // Built by hand, because Rig::call would add the right deployment token.
    Request r;
    r.method = route.method;
    // One set of parameters serves every route in the loop; backup_id is there for patterns that
    // name a backup.
    r.params = {{"account_id", "acct"}, {"vault_id", "vault-1"}, {"backup_id", "b"}};
    // The deployment token differs only in its last letter, and the backup token beside it is
    // valid, so a credential that is good for the vault does not make up for the wrong deployment
    // token.
    r.headers = {{"x-sync-token", "deployment-tokem"}, {"x-backup-token", backup}};
    Context ctx{*rig.store, rig.clock, system_random()};
    EXPECT_EQ(route.handler(r, ctx).status, 401) << route.method << " " << route.pattern;
  }
}

TEST(SyncService, OnlyTheUploadsTakeLargeBodies) {
  const auto s = settings();
  for (const Route& route : sync_routes(s)) {
    // The method counts as well as the pattern: a GET on the same two patterns has to keep the
    // small cap.
    const bool upload = route.method == "POST" && (route.pattern.ends_with("{vault_id}") || route.pattern.ends_with("/backups"));
    EXPECT_EQ(route.body_cap, upload ? s->upload_cap : s->small_cap) << route.method << " " << route.pattern;
  }
}

TEST(SyncService, ARevokedDeviceIsRefusedAtOnce) {
  Rig rig;
  rig.bind();
  Response boot = rig.call("POST", "/sync/api/v1/device-authorization/devices/bootstrap", {}, {},
                           Json{{"account_id", "acct"}, {"vault_id", "vault-1"}, {"device_id", "dev-1"},
                                {"totp_code", rig.code()}, {"device_public_key", "k"}}.dump());
  ASSERT_EQ(boot.status, 200) << boot.body;
  const std::string device = Json::parse(boot.body)["device_sync_token"];
  // The device's own id stands where a token from the binding has "code", which ties the token to
  // this one device.
  EXPECT_TRUE(device.starts_with("v2.dev-1.d"));
  // 404 shows that the token is accepted before the device is revoked, so the 403 below can only
  // come from the revocation.
  ASSERT_EQ(rig.vault("GET", "", {{"x-device-sync-token", device}}).status, 404);
  ASSERT_TRUE(rig.store->revoke_device("acct", "dev-1"));
  // The very same token is sent again, with no step of the clock in between. The answer is 403 and
  // not the 401 a wrong token gets.
  EXPECT_EQ(rig.vault("GET", "", {{"x-device-sync-token", device}}).status, 403);
}

}  // namespace
}  // namespace tessaryn::server
