// bench_url: page address normalisation with the system's suffix list, over a mix of login pages,
// international names, IP hosts and ports, against the floor of ICU's UTS #46 ToASCII and
// ToUnicode alone on the same hosts.
// Prints, on stdout, exactly:
//   BENCH normalize_page_url <median nanoseconds per call over the mix> ns
//   RATIO normalize_vs_uts46 <normalisation / ToASCII + ToUnicode of the host>
// The two are timed in alternating batches after a warm-up, so both see the same machine. The time
// is the median of the normalising batches; the ratio is the median of the ratios of each pair of
// neighbouring batches, so a burst of load elsewhere on the machine moves both sides of one pair
// rather than one side of the figure. The goal for the ratio is below 3.
#include <unicode/uidna.h>

#include <cstdio>
#include <string>
#include <vector>

#include "timing_support.hpp"
#include "url/page_url.hpp"

namespace {

constexpr const char* kBench = "bench_url";
constexpr int kBatches = 41;
constexpr int kRoundsPerBatch = 100;

struct Page {
  const char* url;
  const char* host;  // the host as the text writes it, brackets off
};

const Page kMix[] = {
    // login pages as they are met
    {"https://accounts.example.com/signin/v2/identifier?continue=%2Fmail&flowName=Web#identifier",
     "accounts.example.com"},
    {"https://www.example.co.uk/login", "www.example.co.uk"},
    {"https://login.example.org/oauth2/authorize?client_id=abc&redirect_uri=https%3A%2F%2Fapp.example.org%2Fcb",
     "login.example.org"},
    {"https://github.com/login", "github.com"},
    {"https://alice.github.io/admin/", "alice.github.io"},
    {"https://Shop.Example.de/Konto/Anmelden", "Shop.Example.de"},
    {"https://mail.example.com.cn/", "mail.example.com.cn"},
    {"http://intranet.example.net/portal/../login.jsp;jsessionid=1A2B3C", "intranet.example.net"},
    {"https://id.example.com./session", "id.example.com."},
    {"https://www.bank.example/online-banking/login?lang=zh-CN", "www.bank.example"},
    // international names, in Unicode and in Punycode
    {"https://bücher.de/konto/anmelden", "bücher.de"},
    {"https://пример.рф/вход", "пример.рф"},
    {"https://faß.de/", "faß.de"},
    {"https://xn--e1afmkfd.xn--p1ai/login", "xn--e1afmkfd.xn--p1ai"},
    {"https://例え.テスト/ログイン", "例え.テスト"},
    {"https://中国银行.中国/", "中国银行.中国"},
    // IP hosts
    {"http://192.168.0.1/admin/login.html", "192.168.0.1"},
    {"http://10.0.0.138:8080/", "10.0.0.138"},
    {"https://[2001:db8::1]:8443/login", "2001:db8::1"},
    {"http://[::1]:3000/", "::1"},
    // ports
    {"http://localhost:5173/login", "localhost"},
    {"https://example.com:8443/", "example.com"},
    {"https://example.com:443/login", "example.com"},
};

// The options the library converts hosts with.
constexpr std::uint32_t kOptions = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                   UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;

}  // namespace

int main() {
  using namespace tessaryn;
  const url::PublicSuffixList& suffixes = url::PublicSuffixList::system();
  for (const Page& page : kMix) {
    if (const auto normalized = url::normalize_page_url(page.url, suffixes); !normalized) {
      timing::die_in(kBench, page.url, normalized.error());
    }
  }

  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(kOptions, &status);
  if (U_FAILURE(status)) timing::die_in(kBench, "uidna_openUTS46", u_errorName(status));

  std::size_t sink = 0;  // keeps the work observable
  const auto normalise_round = [&] {
    for (const Page& page : kMix) sink += url::normalize_page_url(page.url, suffixes)->normalized.size();
  };
  // The floor asks ICU about every host, the ASCII ones too. The library answers an ASCII host
  // without an "xn--" label itself, and that is exact, not a shortcut around work: under these
  // options ICU maps such a host to lower case both ways, and the only errors ASCII can raise
  // (hyphens, empty labels, lengths) are the ones web addresses do not count; the UTS #46 tests
  // compare the two over generated ASCII hosts. So the saving is real for the ASCII hosts that
  // most pages have, and the floor stays what ICU alone costs.
  const auto uts46_round = [&] {
    char ascii[256];
    char unicode[256];
    for (const Page& page : kMix) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode error = U_ZERO_ERROR;
      const int32_t length = uidna_nameToASCII_UTF8(idna, page.host, -1, ascii, sizeof ascii, &info, &error);
      UIDNAInfo back_info = UIDNA_INFO_INITIALIZER;
      sink += static_cast<std::size_t>(
          uidna_nameToUnicodeUTF8(idna, ascii, length, unicode, sizeof unicode, &back_info, &error));
    }
  };

  const double calls = static_cast<double>(kRoundsPerBatch) * (sizeof kMix / sizeof kMix[0]);
  const auto batch_ns = [&](const auto& round) {
    return timing::ms_of([&] {
             for (int i = 0; i < kRoundsPerBatch; ++i) round();
           }) *
           1e6 / calls;
  };
  batch_ns(normalise_round);  // warm-up
  batch_ns(uts46_round);
  std::vector<double> normalise_ns;
  std::vector<double> uts46_ns;
  std::vector<double> ratios;
  for (int b = 0; b < kBatches; ++b) {
    normalise_ns.push_back(batch_ns(normalise_round));
    uts46_ns.push_back(batch_ns(uts46_round));
    ratios.push_back(normalise_ns.back() / uts46_ns.back());
  }
  uidna_close(idna);

  const double normalise = timing::median(normalise_ns);
  const double uts46 = timing::median(uts46_ns);
  std::fprintf(stderr, "%zu addresses, ToASCII + ToUnicode %.0f ns per host (sink %zu)\n",
               sizeof kMix / sizeof kMix[0], uts46, sink);
  std::printf("BENCH normalize_page_url %.0f ns\n", normalise);
  std::printf("RATIO normalize_vs_uts46 %.2f\n", timing::median(ratios));
  return 0;
}
