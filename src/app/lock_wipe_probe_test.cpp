// The program the lock test runs (lock_wipe_test.cpp): it unlocks a vault, reads and reveals its
// records, answers a bridge fill and takes a bridge capture, saves and locks, then scans every
// readable and writable mapping of its own memory for the record passwords.
//   tessaryn_lock_wipe_probe SECRETS REPORT
// SECRETS holds three passwords, one a line: two of 24 characters and one of 14, short enough for
// a string's inline buffer (which lives wherever the string object does, a stack frame among
// them). The probe keeps them for the scan only masked (each byte xored), so its own needles are
// never a copy. Each half of a long password is searched on its own: a freed block that lost its
// first bytes to the allocator's bookkeeping (AddressSanitizer keeps its own there) still leaks
// the rest; the short one is searched whole. REPORT gets the pieces of each password found while
// the vault was open ("open a b c") and after the lock ("locked a b c").
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_integration/bridge_test_support.hpp"
#include "browser_integration/capture.hpp"
#include "browser_integration/dispatcher.hpp"
#include "browser_integration/grants.hpp"
#include "browser_integration/messages.hpp"
#include "browser_integration/state.hpp"
#include "common/secret.hpp"
#include "vault/content/reveal.hpp"
#include "vault/store/session_test_support.hpp"

namespace {

using namespace tessaryn;
using namespace tessaryn::browser_integration;
using Json = nlohmann::json;

constexpr std::size_t kLongest = 24;
constexpr std::size_t kShortest = 14;
constexpr std::array<std::size_t, 3> kLengths = {kLongest, kLongest, kShortest};
constexpr unsigned char kMask = 0xA5;
constexpr std::size_t kPasswords = 3;

struct Needle {
  std::array<unsigned char, kLongest> masked{};
  std::size_t length = 0;
};

// Copies of the `piece` bytes of `needle` from `from` in `data`; the first byte is searched with
// memchr, the rest compared masked.
std::size_t count_piece(const unsigned char* data, std::size_t size, const Needle& needle, std::size_t from,
                        std::size_t piece) {
  std::size_t found = 0;
  const int first = needle.masked[from] ^ kMask;
  const unsigned char* at = data;
  const unsigned char* end = data + size;
  while (end - at >= static_cast<std::ptrdiff_t>(piece)) {
    at = static_cast<const unsigned char*>(std::memchr(at, first, static_cast<std::size_t>(end - at) - piece + 1));
    if (at == nullptr) break;
    bool same = true;
    for (std::size_t i = 1; i < piece && same; ++i) same = (at[i] ^ kMask) == needle.masked[from + i];
    if (same) ++found;
    ++at;
  }
  return found;
}

std::size_t count_in(const unsigned char* data, std::size_t size, const Needle& needle) {
  if (needle.length < kLongest) return count_piece(data, size, needle, 0, needle.length);
  const std::size_t half = needle.length / 2;
  return count_piece(data, size, needle, 0, half) + count_piece(data, size, needle, half, needle.length - half);
}

// Every rw mapping but the scan buffer itself and the sanitizers' shadow reservations (tens of
// gigabytes of mapping with no program data), read through /proc/self/mem so a guard or a
// poisoned page is read by the kernel, not by an instrumented load.
std::array<std::size_t, kPasswords> scan_self(const std::array<Needle, kPasswords>& needles) {
  std::array<std::size_t, kPasswords> counts{};
  constexpr std::size_t kChunk = 1 << 20;
  auto* buffer = static_cast<unsigned char*>(
      mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (buffer == MAP_FAILED) std::abort();
  std::string maps;
  {
    std::ifstream in("/proc/self/maps");
    maps.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) std::abort();
  std::size_t pos = 0;
  while (pos < maps.size()) {
    std::size_t eol = maps.find('\n', pos);
    if (eol == std::string::npos) eol = maps.size();
    const std::string line = maps.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long start = 0, stop = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &stop, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (start == reinterpret_cast<unsigned long>(buffer)) continue;
    if (stop - start > (16UL << 30)) continue;
    if (line.find("[vvar]") != std::string::npos) continue;
    // Chunks overlap by the longest piece less one, so a piece across a boundary is seen once.
    for (unsigned long at = start; at < stop;) {
      const std::size_t want = std::min<unsigned long>(kChunk, stop - at);
      const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
      if (got <= 0) break;
      for (std::size_t k = 0; k < kPasswords; ++k) counts[k] += count_in(buffer, static_cast<std::size_t>(got), needles[k]);
      secure_wipe(buffer, static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < kShortest || at + got >= stop) break;
      at += static_cast<unsigned long>(got) - (kShortest - 1);
    }
  }
  close(mem);
  munmap(buffer, kChunk);
  return counts;
}

vault::Record login(std::string id, std::string url, std::string_view password) {
  vault::Record r;
  r.id = id;
  r.title = "T-" + id;
  r.project_id = "p1";
  r.fields = {{"url", std::move(url)}, {"username", "user-" + id}, {"password", std::string(password)}};
  return r;
}

// The request as the bridge gets it: written out and parsed again from its text.
Result<BrowserRequest> through_text(const BrowserRequest& r) {
  auto text = browser_integration::write_browser_request_json(r);
  if (!text) return fail(text.error());
  return browser_integration::read_browser_request(std::string_view(text->data(), text->size()));
}

int run(const char* secrets_path, const char* report_path) {
  std::array<Needle, kPasswords> needles;
  std::array<SecretString, kPasswords> passwords;
  {
    SecretBytes raw(kLongest * 2 + kShortest + kPasswords);
    const int fd = open(secrets_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    const ssize_t got = read(fd, raw.data(), raw.size());
    close(fd);
    if (got != static_cast<ssize_t>(raw.size())) return 2;
    const std::uint8_t* p = raw.data();
    for (std::size_t k = 0; k < kPasswords; ++k) {
      needles[k].length = kLengths[k];
      for (std::size_t i = 0; i < kLengths[k]; ++i) needles[k].masked[i] = p[i] ^ kMask;
      passwords[k] = SecretString(std::string_view(reinterpret_cast<const char*>(p), kLengths[k]));
      p += kLengths[k] + 1;
    }
  }
  std::ofstream report(report_path);
  const auto step = [&](bool done, const char* what) {
    if (!done) report << "failed " << what << "\n";
    return done;
  };

  vault::testing::SessionWorld world;
  BrowserBridgeState bridge{world.clock};
  world.state.features.on_drop(vault::DropStage::after_session, [&] { clear_bridge_state(bridge); });
  if (!step(static_cast<bool>(world.create()), "create")) return 1;
  if (!step(static_cast<bool>(world.unlock()), "first unlock")) return 1;
  world.with_session([&](vault::VaultSession& s) {
    s.data.records = {login("a", "https://www.example.com/login", passwords[0].view()),
                      login("b", "https://accounts.example.org/", passwords[1].view())};
    // Allowed "always" on its page, so the fill answers without a question on the desktop.
    s.data.records[0].fields[std::string(browser_integration::kFillAllowedOriginsField)] = "https://www.example.com";
  });
  if (!step(static_cast<bool>(vault::save_vault(world.state, *world.ctx)), "first save")) return 1;
  if (!step(static_cast<bool>(vault::lock_vault(world.state)), "first lock")) return 1;

  // The session under test: the document read back from the file.
  if (!step(static_cast<bool>(world.unlock()), "unlock")) return 1;
  if (!step(static_cast<bool>(vault::reveal_sensitive_field(world.state, "a", "password")), "reveal")) return 1;
  if (!step(static_cast<bool>(vault::copy_sensitive_field(world.state, "b", "password")), "copy")) return 1;

  const browser_integration::BridgeDispatchContext bridge_context{
      .vault = &world.state, .state = &bridge, .data_dir = world.dir.path() + "/data"};
  const auto ask = [&](const BrowserRequest& r) -> Result<WipedString> {
    auto parsed = through_text(r);
    if (!parsed) return fail(parsed.error());
    auto outcome = browser_integration::dispatch_bridge_request(bridge_context, *parsed);
    if (!outcome) return fail(outcome.error());
    browser_integration::BridgeResponse response;
    response.request_id = parsed->request_id;
    response.ok = true;
    response.status = outcome->status;
    response.payload = std::move(outcome->payload);
    return browser_integration::write_bridge_response_json(response);
  };
  std::string grant;
  {
    auto summaries = ask(browser_integration::request("match_summaries"));
    if (!step(static_cast<bool>(summaries), "match summaries")) return 1;
    const Json answer = Json::parse(std::string_view(summaries->data(), summaries->size()));
    for (const Json& s : answer["payload"]["records"])
      if (s["recordId"] == "a") grant = s["grantId"].get<std::string>();
  }
  if (!step(!grant.empty(), "grant")) return 1;
  {
    auto fill = ask(browser_integration::request("request_fill", Json{{"grantId", grant}, {"riskConfirmed", true}}));
    if (!step(static_cast<bool>(fill) && std::string_view(fill->data(), fill->size()).find("password") != std::string_view::npos,
              "fill"))
      return 1;
  }
  std::string capture;
  {
    auto proposed = ask(browser_integration::request(
        "propose_save", Json{{"username", "carol"}, {"password", std::string(passwords[2].view())}},
        "https://shop.example.net/login"));
    if (!step(static_cast<bool>(proposed), "capture")) return 1;
    const Json answer = Json::parse(std::string_view(proposed->data(), proposed->size()));
    capture = answer["payload"].value("captureId", std::string());
  }
  if (!step(!capture.empty(), "capture id")) return 1;
  const browser_integration::CaptureDecisionContext decision{&world.state, &bridge, world.ctx.get(),
                                                             world.dir.path() + "/data"};
  if (!step(static_cast<bool>(browser_integration::decide_browser_capture(decision, capture, true)), "approve capture"))
    return 1;
  if (!step(static_cast<bool>(vault::save_vault(world.state, *world.ctx)), "save")) return 1;

  for (SecretString& p : passwords) p = SecretString();
  const auto open_counts = scan_self(needles);
  if (!step(static_cast<bool>(vault::lock_vault(world.state)), "lock")) return 1;
  const auto locked_counts = scan_self(needles);
  report << "open " << open_counts[0] << " " << open_counts[1] << " " << open_counts[2] << "\n";
  report << "locked " << locked_counts[0] << " " << locked_counts[1] << " " << locked_counts[2] << "\n";
  return report ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  return run(argv[1], argv[2]);
}
