// Our parser and page normaliser against Node's WHATWG `URL` on tests/fixtures/url/inputs.txt. The
// ctest step before this one (url_node_results) writes Node's answers as JSON to the file that
// TESSARYN_URL_NODE_RESULTS names.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "url/idna.hpp"
#include "url/page_url.hpp"
#include "url/parser.hpp"
#include "url/url_test_support.hpp"

namespace tessaryn::url {
namespace {

using nlohmann::json;

// Inputs on which Node's own IDNA code answers otherwise than ICU 72. Its tables are not the cause
// (both know Unicode 15.0 and neither knows the characters of 15.1 or 16.0; the fixture shows
// both); its checks are: ICU applies UTS #46's bidi rule to every label of a name that holds a
// right-to-left label and refuses Punycode labels that decode to ASCII alone, Node does neither.
// Ours answers ICU's: the text is no URL.
const std::map<std::string, std::string>& idna_differences() {
  static const std::map<std::string, std::string> differences = {
      {"https://1\u05d0.example/", "a right-to-left label must not start with a digit"},
      {"https://a\u05d0.example/", "a right-to-left label holds no left-to-right letter"},
      {"https://\u05d0.1.example/", "beside a right-to-left label, a label must not start with a digit"},
      {"https://xn--abc-.example/", "Punycode that decodes to ASCII alone (\"abc\")"},
      {"http://xn--localhost-/", "Punycode that decodes to ASCII alone (\"localhost\")"},
  };
  return differences;
}

// The inputs of the fixture file, in order.
std::vector<std::string> fixture_inputs() {
  std::vector<std::string> inputs;
  std::istringstream lines(test::read_file_text(test::fixture_path("inputs.txt")));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    inputs.push_back(json::parse(line).get<std::string>());
  }
  return inputs;
}

const json& node_results() {
  static const json results = [] {
    return json::parse(test::read_file_text(TESSARYN_URL_NODE_RESULTS), nullptr, false);
  }();
  return results;
}

std::string search_of(const std::optional<std::string>& part, char mark) {
  return part && !part->empty() ? mark + *part : std::string();
}

class NodeDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    const json& results = node_results();
    ASSERT_TRUE(results.is_object() && results.contains("results"))
        << "Node's answers are missing from " TESSARYN_URL_NODE_RESULTS ": the url_node_results step runs first";
    std::vector<std::string> answered;
    for (const json& entry : results.at("results")) answered.push_back(entry.at("input").get<std::string>());
    ASSERT_EQ(answered, fixture_inputs()) << "Node's answers are for another version of inputs.txt";
  }
};

TEST_F(NodeDifferential, ParserGivesNodesMembers) {
  for (const json& node : node_results().at("results")) {
    const std::string input = node.at("input").get<std::string>();
    SCOPED_TRACE(test::quoted(input));
    const auto ours = parse_url(input);
    if (const auto known = idna_differences().find(input); known != idna_differences().end()) {
      EXPECT_TRUE(node.at("ok").get<bool>()) << "Node refuses it now; drop it from the list";
      EXPECT_FALSE(ours) << known->second;
      continue;
    }
    EXPECT_EQ(ours.has_value(), node.at("ok").get<bool>()) << (ours ? ours->serialize() : ours.error());
    if (!ours || !node.at("ok").get<bool>()) continue;
    EXPECT_EQ(ours->serialize(), node.at("href"));
    EXPECT_EQ(ours->scheme + ":", node.at("protocol"));
    EXPECT_EQ(ours->username, node.at("username"));
    EXPECT_EQ(ours->password, node.at("password"));
    EXPECT_EQ(ours->host, node.at("hostname"));
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", node.at("port"));
    EXPECT_EQ(ours->path, node.at("pathname"));
    EXPECT_EQ(search_of(ours->query, '?'), node.at("search"));
    EXPECT_EQ(search_of(ours->fragment, '#'), node.at("hash"));
    EXPECT_EQ(ours->host_kind == HostKind::ipv6, ours->host.starts_with("["));
    // The page normaliser relies on this: a domain converts to itself, trailing dots or not.
    if (ours->host_kind == HostKind::domain) {
      EXPECT_EQ(domain_to_ascii(ours->host), ours->host);
      std::string bare = ours->host;
      while (!bare.empty() && bare.back() == '.') bare.pop_back();
      if (!bare.empty()) {
        EXPECT_EQ(domain_to_ascii(bare), bare);
      }
    }
  }
}

bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::string without_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// What normalize_page_url must give, from Node's answer and the normaliser's deliberate
// departures from what a browser opens.
struct Expected {
  std::string why;
  std::string error;  // empty on success
  std::string host;
  std::string unicode_host;
  std::string origin;
  std::string normalized;
};

Expected refused(std::string why, std::string error) {
  Expected expected;
  expected.why = std::move(why);
  expected.error = std::move(error);
  return expected;
}

Expected expected_from(const json& entry) {
  const std::string input = entry.at("input").get<std::string>();
  if (input.size() > 4096) return refused("refused: longer than 4096 bytes", "url_invalid");
  if (holds_control(input)) return refused("refused: control characters", "url_invalid");
  std::string why = "same as Node";
  const json* node = &entry;
  if (entry.contains("trimmed")) {
    node = &entry.at("trimmed");
    why = "changed: Unicode white space trimmed";
  }
  if (!node->at("ok").get<bool>()) return refused(why + ", Node refuses it too", "url_invalid");
  const std::string protocol = node->at("protocol").get<std::string>();
  if (protocol != "http:" && protocol != "https:") return refused("refused: other schemes", "url_scheme_not_allowed");
  if (node->at("username") != "" || node->at("password") != "") {
    return refused("refused: credentials", "url_scheme_not_allowed");
  }
  std::string hostname = node->at("hostname").get<std::string>();
  const bool v6 = hostname.starts_with("[");
  if (v6) hostname = hostname.substr(1, hostname.size() - 2);
  Expected expected;
  expected.why = why;
  expected.host = without_trailing_dots(hostname);
  if (expected.host != hostname) expected.why = "changed: trailing dots stripped";
  if (expected.host.empty()) {
    expected.error = "url_host_missing";
    return expected;
  }
  expected.unicode_host = v6 ? expected.host : without_trailing_dots(node->at("unicodeHostname").get<std::string>());
  const std::string port = node->at("port").get<std::string>();
  expected.origin = protocol + "//" + (v6 ? "[" + expected.host + "]" : expected.host) + (port.empty() ? "" : ":" + port);
  expected.normalized = expected.origin + node->at("pathname").get<std::string>();
  return expected;
}

TEST_F(NodeDifferential, NormaliserGivesNodesOriginAndPathOrDepartsAsMeant) {
  std::map<std::string, int> departures;
  for (const json& entry : node_results().at("results")) {
    const std::string input = entry.at("input").get<std::string>();
    if (idna_differences().count(input) != 0) continue;  // the parser test covers them
    SCOPED_TRACE(test::quoted(input));
    const Expected expected = expected_from(entry);
    SCOPED_TRACE(expected.why);
    ++departures[expected.why];
    const auto ours = normalize_page_url(input, test::pinned_suffixes());
    if (!expected.error.empty()) {
      EXPECT_EQ(ours ? ours->normalized : ours.error(), expected.error);
      continue;
    }
    EXPECT_TRUE(ours) << ours.error();
    if (!ours) continue;
    EXPECT_EQ(ours->host, expected.host);
    EXPECT_EQ(ours->origin, expected.origin);
    EXPECT_EQ(ours->normalized, expected.normalized);
    if (expected.why == "same as Node") {
      EXPECT_EQ(ours->origin, entry.at("origin"));
    }
    // Node answers an empty text where its ToUnicode reports an error; ours is used as it comes.
    if (!expected.unicode_host.empty()) {
      EXPECT_EQ(ours->unicode_host, expected.unicode_host);
    }
  }
  // Every kind of departure is exercised by the fixture.
  for (const char* why : {"same as Node", "refused: control characters", "refused: other schemes",
                          "refused: credentials", "changed: trailing dots stripped",
                          "changed: Unicode white space trimmed"}) {
    EXPECT_GT(departures[why], 0) << why;
  }
}

}  // namespace
}  // namespace tessaryn::url
