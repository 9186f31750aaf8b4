/*
 * Carries one browser extension request to the desktop program and brings the answer back.
 * run_browser_host reads a single length-prefixed message from in_fd, matches its extension id
 * against the origin in the first argument, and wraps it in an envelope with a fresh nonce and a
 * MAC keyed by the bridge token. The envelope goes over the bridge socket, starting the desktop
 * program if no connection can be made, and the reply frame is copied to out_fd. Failures end the
 * run with a status code, except an id mismatch, which is answered in JSON.
 */
#include "browser_integration/host.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "browser_integration/messages.hpp"
#include "browser_integration/server.hpp"
#include "browser_integration/token.hpp"
#include "common/encoding.hpp"
#include "common/random.hpp"
#include "platform/bridge_socket.hpp"
#include "platform/launcher.hpp"
#include "platform/paths.hpp"

namespace tessaryn::browser_integration {

namespace {

// With the pause below, a newly launched desktop gets at least 15 x 200 ms = 3 seconds to start
// accepting connections.
constexpr int kStartAttempts = 15;
constexpr auto kAttemptPause = std::chrono::milliseconds(200);
constexpr auto kBridgeDeadline = std::chrono::seconds(30);

Status refuse(std::string_view code) { return fail(Error(code)); }

// A pipe may deliver fewer bytes than asked, so this loops until size is reached. End of input
// before that counts as failure, even after a partial read.
bool read_all(int fd, std::uint8_t* out, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = read(fd, out + done, size - done);
    // errno is consulted only for a negative result; at end of input it would hold a stale value.
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n == 0 || errno != EINTR) return false;
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) return false;
  }
  return true;
}

// The browser's side of the frame: the same length rule as the socket's.
Result<SecretBytes> read_native_message(int fd) {
  std::uint8_t prefix[4];
  if (!read_all(fd, prefix, sizeof prefix)) return fail(Error(kBridgeDisconnected));
  // Least significant byte first: 2C 01 00 00 gives 44 + 1 * 256 = 300. Widening before the shift
  // keeps the top byte out of the sign bit of int.
  const std::uint32_t n = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 | std::uint32_t(prefix[2]) << 16 |
                          std::uint32_t(prefix[3]) << 24;
  // Must precede the allocation, since the prefix alone could ask for almost 4 GiB.
  if (n == 0 || n > kMaxFrameBytes) return fail(Error(kMessageSizeInvalid));
  SecretBytes body(n);
  if (!read_all(fd, body.data(), n)) return fail(Error(kBridgeDisconnected));
  return body;
}

Status write_native_message(int fd, std::span<const std::uint8_t> body) {
  // Checked before the prefix is written, so a refused body leaves nothing on the stream.
  if (body.empty() || body.size() > kMaxFrameBytes) return refuse(kMessageSizeInvalid);
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t prefix[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
  if (!write_all(fd, prefix, sizeof prefix) || !write_all(fd, body.data(), body.size())) return refuse(kBridgeWriteFailed);
  return ok();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The status tells whether the reply was written, so a delivered mismatch reply ends the run as
// ok.
Status write_host_error_response(int fd, std::string_view request_id) {
  auto text = write_bridge_response_json(
      BridgeResponse{kBridgeProtocolVersion, std::string(request_id), false, "extension_id_mismatch", std::nullopt});
  if (!text) return refuse(kMessageSchemaInvalid);
  return write_native_message(fd, bytes_of(std::string_view(*text)));
}

Result<platform::BridgeConnection> connect_desktop_bridge(const BrowserHostEnv& env) {
  if (auto peer = platform::connect_bridge(env.runtime_dir)) return peer;
  std::error_code ec;
  const std::filesystem::path desktop = env.executable.parent_path() / platform::kProgramFileName;
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  if (env.executable.empty() || !std::filesystem::is_regular_file(desktop, ec))
    return fail(Error(platform::kDesktopNotRunning));
  // Its own session and no descriptor of ours, so the browser's cleanup of the host spares it.
  if (!platform::launch({{desktop.string()}, platform::inherited_environment()}))
    return fail(Error("desktop_start_failed"));
  // Sleeps before each try, because the connection attempt above has just failed and the new
  // process needs time.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    std::this_thread::sleep_for(kAttemptPause);
    if (auto peer = platform::connect_bridge(env.runtime_dir)) return peer;
  }
  return fail(Error(platform::kDesktopNotRunning));
}

}  // namespace

Result<BrowserHostEnv> browser_host_env_from_process() {
  auto keys = platform::UserKeyStore::from_environment();
  if (!keys) return fail(keys.error());
  return BrowserHostEnv{platform::resolve_app_data_dir(), platform::runtime_dir_path(), std::move(*keys),
                        platform::running_executable()};
}

Status run_browser_host(std::span<const std::string_view> args, int in_fd, int out_fd, const BrowserHostEnv& env) {
  if (args.empty()) return refuse("extension_origin_missing");
  const std::string_view origin = args[0];
  const auto id = extension_origin_id(origin);
  if (!id) return refuse("extension_origin_invalid");

  auto body = read_native_message(in_fd);
  if (!body) return fail(body.error());
  auto request = read_browser_request(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!request) return refuse(kMessageSchemaInvalid);
  // Settled before the token is read or the desktop is contacted, so a mismatched request reaches
  // neither.
  if (request->extension_id != *id) return write_host_error_response(out_fd, request->request_id);

  auto token = read_bridge_token(BridgeTokenFile{bridge_token_path(env.data_dir), &env.keys});
  if (!token) return fail(token.error());
  std::uint8_t raw[24];
  if (!system_random().fill(raw)) return refuse(kMessageSchemaInvalid);
  // The request is moved here, so later steps must use envelope.request. The 24 random bytes
  // encode to 32 characters, and the MAC stays empty until computed.
  BridgeEnvelope envelope{std::string(origin), std::move(*request), base64url_encode(raw, false), {}};
  auto mac = compute_bridge_mac(token->span(), envelope.origin, envelope.request, envelope.bridge_nonce);
  // Cleared before the MAC result is checked, so the failure path drops the token too.
  token->clear();
  if (!mac) return refuse(kMessageSchemaInvalid);
  envelope.bridge_mac = std::move(*mac);
  auto text = write_bridge_envelope_json(envelope);
  if (!text) return refuse(kMessageSchemaInvalid);

  // Connecting comes last because it may launch the desktop; a malformed request fails before
  // that.
  auto peer = connect_desktop_bridge(env);
  if (!peer) return fail(peer.error());
  if (auto st = write_bridge_frame(*peer, bytes_of(std::string_view(*text)), std::chrono::steady_clock::now() + kBridgeDeadline);
      !st)
    return st;
  // The deadline starts afresh, so a slow write does not shorten the 30 seconds allowed for the
  // answer.
  auto answer = read_bridge_frame(*peer, std::chrono::steady_clock::now() + kBridgeDeadline);
  if (!answer) return fail(answer.error());
  return write_native_message(out_fd, answer->span());
}

}  // namespace tessaryn::browser_integration
