// The vault document's text reader, into the model types, against nlohmann::json::parse of the
// same text (a value tree only, no model types). 10,000 realistic records, ~8 MB. Read as text
// known to be UTF-8, and as bytes, where every string read is also checked to be UTF-8.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "json/read.hpp"
#include "vault/model/document.hpp"
#include "timing_support.hpp"
#include "vault_fixture.hpp"

int main() {
  using namespace tessaryn;
  const vault::VaultData doc = vault::bench::make_realistic_vault(10'000);
  const auto written = vault::write_vault_data_json(doc);
  const std::string_view text(written.data(), written.size());

  auto read = json::read_json_text<vault::VaultData>(text);
  if (!read || !(*read == doc)) {
    std::fprintf(stderr, "the document did not read back: %s\n", read ? "values differ" : read.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "document: %zu records, %.2f MB\n", doc.records.size(), text.size() / 1e6);

  // Interleaved, so that both see the same machine; the best of each run counts, as the least
  // disturbed by other load.
  constexpr int kRepetitions = 15;
  std::size_t sink = 0;
  double ours_ms = 1e300, bytes_ms = 1e300, theirs_ms = 1e300;
  for (int i = 0; i < kRepetitions; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto ours = json::read_json_text<vault::VaultData>(text);
    sink += ours ? ours->records.size() : 0;
    ours_ms = std::min(ours_ms, timing::ms_since(start));

    start = std::chrono::steady_clock::now();
    auto from_bytes = json::read_json_text<vault::VaultData>(text, /*bytes=*/true);
    sink += from_bytes ? from_bytes->records.size() : 0;
    bytes_ms = std::min(bytes_ms, timing::ms_since(start));

    start = std::chrono::steady_clock::now();
    auto theirs = nlohmann::json::parse(text);
    sink += theirs.size();
    theirs_ms = std::min(theirs_ms, timing::ms_since(start));
  }

  std::printf("BENCH json_read_10k %.2f ms\n", ours_ms);
  std::printf("RATIO json_read_vs_nlohmann_parse %.3f\n", ours_ms / theirs_ms);
  std::printf("BENCH json_read_bytes_10k %.2f ms\n", bytes_ms);
  std::printf("RATIO json_read_bytes_vs_nlohmann_parse %.3f\n", bytes_ms / theirs_ms);
  return sink == 0;
}
