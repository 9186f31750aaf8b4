/*
 * Makes a new authenticator secret and the picture a phone can scan. generate_remote_totp_setup
 * draws the random bytes and encodes them twice: base64 for the caller, base32 for the otpauth
 * URI. The URI then goes through encode_qr into a matrix of modules, and render_qr_svg draws that
 * as SVG. The URI and the picture therefore reveal the secret as much as the base64 text does.
 */
#include "remote/totp_setup.hpp"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <qrencode.h>

#include "common/encoding.hpp"
#include "common/secret.hpp"
#include "common/utf8.hpp"

namespace tessaryn::remote {

namespace {

constexpr int kQuietZone = 4;
constexpr int kMinimumPixels = 220;
constexpr std::string_view kLight = "#ffffff";
constexpr std::string_view kDark = "#0d1219";

// The symbol is allocated by libqrencode and has to be released by its own function, not by
// delete.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<QrMatrix> encode_qr(std::string_view text) {
  const std::string data(text);
  // The 0 lets libqrencode choose the version. The length is passed explicitly, so the data needs
  // no terminator.
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                        QR_ECLEVEL_M));
  if (!code || code->width <= 0) return fail("remote_totp_qr_failed");
  QrMatrix matrix;
  matrix.side = code->width;
  matrix.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  // libqrencode uses one byte per module and keeps other flags in the higher bits; only the lowest
  // bit says dark.
  for (std::size_t i = 0; i < matrix.dark.size(); ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

std::string render_qr_svg(const QrMatrix& matrix) {
  const int modules = matrix.side + 2 * kQuietZone;
  // Division rounded up. A side of 57 gives 65 modules, and (65 + 219) / 65 is 4, so the picture
  // is 260 px wide; 3 px per module would give only 195.
  const int size = std::max(1, (modules + kMinimumPixels - 1) / modules);
  const int width = modules * size;
  std::string svg = fmt::format(
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" )"
      R"(height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges"><rect x="0" y="0" width="{0}" height="{0}" )"
      R"(fill="{1}"/><path fill="{2}" d=")",
      width, kLight, kDark);
  for (int y = 0; y < matrix.side; ++y)
    for (int x = 0; x < matrix.side; ++x) {
      if (!matrix.at(x, y)) continue;
      const int px = (x + kQuietZone) * size, py = (y + kQuietZone) * size;
      // Each dark module is a closed square: right, down, then back to its absolute start. With 4
      // px modules the top left one is "M16 16h4v4H16V16".
      fmt::format_to(std::back_inserter(svg), "M{} {}h{}v{}H{}V{}", px, py, size, size, px, py);
    }
  svg += "\"/></svg>";
  return svg;
}

// The secret is inserted as it is, without percent-encoding, so it must already be base32 text.
std::string otpauth_uri(std::string_view issuer, std::string_view label, std::string_view secret_base32) {
  const std::string encoded_issuer = percent_encode_path_segment(trim_white_space(issuer));
  return "otpauth://totp/" + encoded_issuer + ":" + percent_encode_path_segment(trim_white_space(label)) +
         "?secret=" + std::string(secret_base32) + "&issuer=" + encoded_issuer + "&algorithm=SHA1&digits=6&period=30";
}

Result<RemoteTotpSetup> generate_remote_totp_setup(std::string_view account_label, std::string_view issuer,
                                                   RandomSource& random) {
  if (trim_white_space(account_label).empty() || trim_white_space(issuer).empty())
    return fail("remote_totp_label_required");
  SecretBytes secret(20);
  // The system source that cannot deliver ends the process: no vault may get a weak secret.
  if (!random.fill(secret.span())) std::abort();
  RemoteTotpSetup setup;
  setup.secret_base64 = base64_encode_secret(secret.span()).view();
  const SecretString base32 = base32_encode_secret(secret.span());
  // Both encoded forms exist by now, so the raw bytes are dropped before the steps that can still
  // fail.
  secret.clear();
  // Mind the order: the issuer comes first here, while this function takes the label first.
  setup.otpauth_uri = otpauth_uri(issuer, account_label, base32.view());
  auto matrix = encode_qr(setup.otpauth_uri);
  if (!matrix) return fail(matrix.error());
  setup.qr_svg = render_qr_svg(*matrix);
  return setup;
}

}  // namespace tessaryn::remote
