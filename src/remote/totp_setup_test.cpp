/*
 * Checks the TOTP set-up from three sides: the secret and its URI as text, the QR symbol as a
 * matrix, and the SVG as a picture. The tests draw the secret from CountingRandom. parse_drawn_svg
 * turns the SVG back into pixel positions, accepting one exact markup, so a change in how the
 * picture is written shows up as a width of 0. The last test paints those positions into an image
 * and has an external reader, zbarimg, decode it, which needs that program on the PATH.
 */
#include "remote/totp_setup.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "vault/store/store_test_support.hpp"

extern char** environ;

namespace tessaryn::remote {
namespace {

constexpr std::string_view kAcmeUriStart = "otpauth://totp/ACME:my%20vault?secret=";
constexpr std::string_view kUriEnd = "&issuer=ACME&algorithm=SHA1&digits=6&period=30";

TEST(TotpSetup, SecretAndUriHaveTheirForms) {
  vault::testing::CountingRandom random;
  auto setup = generate_remote_totp_setup("  my vault ", " ACME ", random);
  ASSERT_TRUE(setup) << setup.error();
  // 20 bytes make six full groups of three and two bytes over: 6 * 4 + 4 = 28 characters, the last
  // one a single "=".
  EXPECT_EQ(setup->secret_base64.size(), 28u);
  EXPECT_TRUE(setup->secret_base64.ends_with("=") && !setup->secret_base64.ends_with("=="));
  const std::string& uri = setup->otpauth_uri;
  // These two must stop the test on failure, because the substr below subtracts both lengths and
  // would be wrong or throw on a shorter URI.
  ASSERT_TRUE(uri.starts_with(kAcmeUriStart)) << uri;
  ASSERT_TRUE(uri.ends_with(kUriEnd)) << uri;
  const std::string base32 = uri.substr(kAcmeUriStart.size(), uri.size() - kAcmeUriStart.size() - kUriEnd.size());
  // 20 bytes are 160 bits, and 160 / 5 = 32 base32 characters, so no padding is needed.
  EXPECT_EQ(base32.size(), 32u);
  EXPECT_TRUE(std::regex_match(base32, std::regex("[A-Z2-7]{32}"))) << base32;
  // Both forms carry the same 20 bytes.
  EXPECT_EQ(base64_decode(setup->secret_base64).value(), base32_decode(base32).value());
  EXPECT_EQ(std::string_view(json::to_json_text(*setup)).substr(0, 18), R"({"secret_base64":")");
}

TEST(TotpSetup, LabelsArePercentEncodedByteByByte) {
  // The hyphen, dot, underscore and tilde stay as they are, the colon becomes %3A so it cannot
  // pass for the separator after the issuer, and the one Chinese character becomes its three UTF-8
  // bytes.
  EXPECT_EQ(otpauth_uri("A-B", "x:y._~保", "S"),
            "otpauth://totp/A-B:x%3Ay._~%E4%BF%9D?secret=S&issuer=A-B&algorithm=SHA1&digits=6&period=30");
  vault::testing::CountingRandom random;
  EXPECT_EQ(generate_remote_totp_setup("vault", "   ", random).error(), "remote_totp_label_required");
  EXPECT_EQ(generate_remote_totp_setup("", "ACME", random).error(), "remote_totp_label_required");
}

TEST(TotpSetup, QrTooLongFails) {
  // A lower-case letter is outside the QR alphanumeric set, so the text needs byte mode, where
  // even the largest symbol holds 2953 bytes.
  EXPECT_EQ(encode_qr(std::string(4000, 'x')).error(), "remote_totp_qr_failed");
}

// The picture's side, module size and the rectangles of the one dark path.
struct DrawnSvg {
  int width = 0, module = 0;
  std::vector<std::pair<int, int>> dark;  // top-left corners in pixels
};

// Reads numbers one after the other from `text` at `pos`, each after its expected letter.
bool drawn_number(const std::string& text, std::size_t& pos, char letter, int& out) {
  // On a wrong letter `pos` and `out` stay unchanged; when the digits are missing `pos` has
  // already passed the letter, so a caller has to give up on any false.
  if (pos >= text.size() || text[pos] != letter) return false;
  ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos == start) return false;
  out = std::stoi(text.substr(start, pos - start));
  return true;
}

DrawnSvg parse_drawn_svg(const std::string& svg) {
  DrawnSvg out;
  const std::string lead = R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")";
  if (!svg.starts_with(lead)) return out;
  const int width = std::stoi(svg.substr(lead.size()));
  const std::string w = std::to_string(width);
  const std::string head = lead + w + R"(" height=")" + w + R"(" viewBox="0 0 )" + w + " " + w +
                           R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + w + R"(" height=")" + w +
                           R"(" fill="#ffffff"/><path fill="#0d1219" d=")";
  const std::string tail = "\"/></svg>";
  if (!svg.starts_with(head) || !svg.ends_with(tail)) return out;
  const std::string path = svg.substr(head.size(), svg.size() - head.size() - tail.size());
  std::size_t pos = 0;
  while (pos < path.size()) {
    int x = 0, y = 0, h = 0, v = 0, hx = 0, vy = 0;
    // One square reads like "M20 20h5v5H20V20": start, right, down, back to the start column, back
    // to the start row.
    if (!drawn_number(path, pos, 'M', x) || !drawn_number(path, pos, ' ', y)) return {};
    if (!drawn_number(path, pos, 'h', h) || !drawn_number(path, pos, 'v', v) || !drawn_number(path, pos, 'H', hx) ||
        !drawn_number(path, pos, 'V', vy))
      return {};
    // The sides must be equal and the path must return to its own corner, or the shape is not a
    // square module.
    if (v != h || hx != x || vy != y) return {};
    out.module = h;
    out.dark.emplace_back(x, y);
  }
  // Set last, so a width above 0 means the whole path was read.
  out.width = width;
  return out;
}

TEST(TotpSetup, SvgSizesFollowTheSymbol) {
  auto small = encode_qr("hi");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->side, 21);
  const DrawnSvg drawn_small = parse_drawn_svg(render_qr_svg(*small));
  // Four quiet modules on each side give 21 + 8 = 29 modules, and 29 * 8 = 232 pixels.
  EXPECT_EQ(drawn_small.width, 232);
  EXPECT_EQ(drawn_small.module, 8);

  vault::testing::CountingRandom random;
  auto setup = generate_remote_totp_setup("my vault", "ACME", random);
  ASSERT_TRUE(setup);
  auto matrix = encode_qr(setup->otpauth_uri);
  ASSERT_TRUE(matrix);
  EXPECT_EQ(matrix->side, 45);
  const DrawnSvg drawn = parse_drawn_svg(setup->qr_svg);
  // Here 45 + 8 = 53 modules at 5 pixels make 265; the quiet zone is 4 * 5 = 20 pixels wide.
  EXPECT_EQ(drawn.width, 265);
  EXPECT_EQ(drawn.module, 5);
  // Every dark module of the symbol, and nothing else, inside the quiet zone.
  std::size_t dark = 0;
  for (bool d : matrix->dark) dark += d;
  EXPECT_EQ(drawn.dark.size(), dark);
  for (const auto& [x, y] : drawn.dark) {
    EXPECT_GE(x, 20);
    EXPECT_GE(y, 20);
    // Undoes the scaling: x = 20 gives 20 / 5 - 4 = 0, the first column.
    EXPECT_TRUE(matrix->at(x / 5 - 4, y / 5 - 4));
  }
}

// Runs a program (argv only) and answers its standard output.
std::string totp_run_capturing(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting, since a child blocked on a full pipe would never exit. The
  // end comes only once the parent's own write end is closed, as done above.
  for (ssize_t n; spawned == 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipe_fds[0]);
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(TotpSetup, AReaderDecodesThePictureDrawnFromThePath) {
  vault::testing::CountingRandom random;
  auto setup = generate_remote_totp_setup("我的 vault:1", "ACME", random);
  ASSERT_TRUE(setup);
  const DrawnSvg drawn = parse_drawn_svg(setup->qr_svg);
  ASSERT_GT(drawn.width, 0);
  // Starts all white, one byte per pixel in row order, so only the dark squares need painting.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(drawn.width) * drawn.width, 255);
  for (const auto& [x, y] : drawn.dark)
    for (int dy = 0; dy < drawn.module; ++dy)
      for (int dx = 0; dx < drawn.module; ++dx) pixels[static_cast<std::size_t>(y + dy) * drawn.width + x + dx] = 0;
  vault::testing::TempDir dir;
  const std::string image = dir / "qr.pgm";
  {
    // The inner scope closes the stream, so the image is complete on disk before the reader opens
    // it.
    std::ofstream out(image, std::ios::binary);
    out << "P5\n" << drawn.width << " " << drawn.width << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  }
  const std::string decoded = totp_run_capturing({"zbarimg", "--quiet", "--raw", image});
  // With --raw the reader prints the bare text and a line break.
  EXPECT_EQ(decoded, setup->otpauth_uri + "\n");
}

}  // namespace
}  // namespace tessaryn::remote
