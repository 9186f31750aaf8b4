/*
 * Routes a bridge request by its message type to one handler and returns that handler's outcome or
 * error code. Status and window requests are answered first; the others must pass the frame check,
 * whose normalised page is then handed to the handlers that need it. The payload helpers further
 * down read optional JSON members without throwing on a wrong type, and keep no state between
 * calls.
 */
#include "browser_integration/dispatcher.hpp"

#include "browser_integration/capture.hpp"
#include "browser_integration/grants.hpp"
#include "browser_integration/matching.hpp"
#include "common/utf8.hpp"
#include "json/read.hpp"
#include "password_generator/password_generator.hpp"

namespace tessaryn::browser_integration {

namespace {

constexpr std::size_t kMaxPayloadTextChars = 200;

nlohmann::json version_payload() { return nlohmann::json{{"hostVersion", kHostVersion}}; }

BridgeOutcome show_desktop(const BridgeDispatchContext& context) {
  // Both the desktop and its callback may be absent, and calling an empty std::function would
  // throw; the answer is the same either way.
  if (context.desktop != nullptr && context.desktop->show_main_window) context.desktop->show_main_window();
  return {"desktop_shown", version_payload()};
}

Result<BridgeOutcome> generate_password(const BrowserRequest& request) {
  // A member that is present but null still gives a pointer, so it passes the missing check and is
  // left to the config reader to judge.
  const nlohmann::json* config = payload_member(request.payload, "config");
  if (config == nullptr) return fail(Error("generator_config_missing"));
  auto options = json::read_json_value<generator::PasswordGeneratorConfig>(*config);
  if (!options) return fail(Error("generator_config_invalid"));
  auto generated = generator::generate_password_from_config(*options);
  if (!generated) return fail(generated.error());
  return BridgeOutcome{"password_generated", nlohmann::json{{"entropyBits", generated->entropy_bits},
                                                            {"persisted", false},
                                                            {"strength", generated->strength},
                                                            {"value", generated->value.view()}}};
}

}  // namespace

BridgeOutcome bridge_status(vault::VaultState& vault) {
  std::string status = "vault_locked";
  if (auto session = vault.session.lock(); session && **session)
    status = (**session)->interface_locked ? "screen_locked" : "vault_unlocked";
  return {std::move(status), version_payload()};
}

// The pointer refers into `payload`, so it is valid only while that object lives and is not
// changed.
const nlohmann::json* payload_member(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

Result<ActionOrigin> check_action_origin(const nlohmann::json& payload, const url::NormalizedUrl& page) {
  const nlohmann::json* value = payload_member(payload, "actionOrigin");
  if (value == nullptr || !value->is_string()) return ActionOrigin::same;
  const std::string& text = value->get_ref<const std::string&>();
  if (trim_white_space(text).empty()) return ActionOrigin::same;
  auto action = url::normalize_page_url(text);
  // An action address that cannot be normalised is an error of its own, not reported as a
  // cross-origin one.
  if (!action) return fail(action.error());
  return action->origin == page.origin ? ActionOrigin::same : ActionOrigin::cross;
}

std::string bounded_payload_text(const nlohmann::json* value, std::string_view fallback) {
  std::string_view text = fallback;
  if (value != nullptr && value->is_string()) {
    const std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
    if (!trimmed.empty()) text = trimmed;
  }
  // `at` counts bytes while `chars` counts decoded characters, so the cut never splits a valid
  // character: 300 two-byte letters are cut at byte 400, after 200 of them. A decoded length of 0
  // still moves on one byte, which keeps the loop advancing over malformed text.
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < kMaxPayloadTextChars; ++chars) {
    const Utf8Char c = decode_utf8(text, at);
    at += c.length == 0 ? 1 : c.length;
  }
  return std::string(text.substr(0, at));
}

Result<BridgeOutcome> dispatch_bridge_request(const BridgeDispatchContext& context, const BrowserRequest& request) {
  if (request.message_type == "status") return bridge_status(*context.vault);
  if (request.message_type == "show_desktop") return show_desktop(context);
  // Every other type is about a page: the page and frame are checked before the type is looked at.
  auto page = url::check_frame_context(request.normalized_url, request.frame_id, request.payload);
  // An unknown type with a bad page therefore reports the page's error, and generate_password and
  // dismiss_capture are refused here too although they are not given the page.
  if (!page) return fail(page.error());
  if (request.message_type == "match_summaries") return match_summaries(context, request, *page);
  if (request.message_type == "request_fill") return request_fill(context, request, *page);
  if (request.message_type == "copy_field") return copy_field(context, request, *page);
  if (request.message_type == "generate_password") return generate_password(request);
  // Both proposals share one handler, which still has the request's message type to tell them
  // apart.
  if (request.message_type == "propose_save" || request.message_type == "propose_update")
    return propose_capture(context, request, *page);
  if (request.message_type == "confirm_capture") return confirm_capture(context, request, *page);
  if (request.message_type == "dismiss_capture") return dismiss_capture(context, request);
  return fail(Error(kMessageTypeUnknown));
}

}  // namespace tessaryn::browser_integration
