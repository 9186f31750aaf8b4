#pragma once
// A new authenticator secret for the front end: the secret, its otpauth URI and that URI as a QR
// code drawn by us as SVG. Nothing is stored; the secret counts only once a later command
// registers it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "common/result.hpp"
#include "json/schema.hpp"

namespace tessaryn::remote {

struct RemoteTotpSetup {
  std::string secret_base64;
  std::string otpauth_uri;
  std::string qr_svg;
  ~RemoteTotpSetup() {
    wipe_string(secret_base64);
    wipe_string(otpauth_uri);
    wipe_string(qr_svg);
  }
  RemoteTotpSetup() = default;
  RemoteTotpSetup(RemoteTotpSetup&&) noexcept = default;
  RemoteTotpSetup& operator=(RemoteTotpSetup&&) noexcept = default;
};

// A QR symbol: `side` × `side` modules, row by row, true for dark.
struct QrMatrix {
  int side = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * side + x]; }
};

// The smallest symbol at error-correction level M holding `text` as 8-bit data; fails when it
// fits no version.
Result<QrMatrix> encode_qr(std::string_view text);

// The symbol as one SVG document: a 4-module quiet zone, the smallest whole module size that
// makes the picture at least 220 px wide, a white background and every dark module in one path.
std::string render_qr_svg(const QrMatrix& matrix);

// "otpauth://totp/{issuer}:{label}?secret={base32}&issuer={issuer}&algorithm=SHA1&digits=6&period=30",
// issuer and label trimmed and percent-encoded byte by byte.
std::string otpauth_uri(std::string_view issuer, std::string_view label, std::string_view secret_base32);

// 20 fresh bytes from `random`; "remote_totp_label_required" when the trimmed label or issuer is
// empty, "remote_totp_qr_failed" when the URI fits no QR code.
Result<RemoteTotpSetup> generate_remote_totp_setup(std::string_view account_label, std::string_view issuer,
                                                   RandomSource& random = system_random());

}  // namespace tessaryn::remote

namespace tessaryn::json {

template <>
struct Schema<remote::RemoteTotpSetup> {
  using T = remote::RemoteTotpSetup;
  static constexpr std::string_view name = "RemoteTotpSetup";
  static constexpr auto fields = std::make_tuple(field("secret_base64", &T::secret_base64),
                                                 field("otpauth_uri", &T::otpauth_uri), field("qr_svg", &T::qr_svg));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
