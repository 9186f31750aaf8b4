/*
 * Gets the published version document over HTTP, trying two service addresses in turn with one
 * client. Each attempt yields either a parsed document or an error whose prefix tells the stage
 * that failed: no usable answer, a non-success status, or a bad body. The first document ends the
 * loop, so a later address is asked only after a failure.
 */
#include "update/version.hpp"

#include "common/services.hpp"
#include "json/answer.hpp"

namespace tessaryn::update {
namespace {

constexpr std::size_t kVersionDocumentMaxBytes = 1 << 20;
constexpr std::string_view kDecodeFailed = "version_response_invalid: error decoding response body";

// The client's description of a failure, without the prefix every client error has.
std::string_view description(std::string_view error) {
  constexpr std::string_view prefix = "network: ";
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

Result<TessarynVersionInfo> fetch_document(const http::Client& client, const std::string& address) {
  http::Request request;
  request.url = SecretString(address);
  request.headers.push_back({"accept", WipedString("application/json")});
  request.max_body_bytes = kVersionDocumentMaxBytes;
  Result<http::Response> answer = client.send(request, CancelToken{});
  if (!answer) {
    // A body that broke off or passed the 1 MiB cap counts as a bad document, since the server did
    // answer.
    const std::string_view kind = http::broke_off_during_body(answer.error()) || answer.error() == http::kBodyTooLarge
                                      ? "version_response_invalid: "
                                      : "version_server_unreachable: ";
    return fail(std::string(kind) + std::string(description(answer.error())));
  }
  if (!answer->success()) {
    std::string status = http::status_text(answer->status);
    // A status without a reason phrase comes back as the bare number, so 599 becomes "599 <unknown
    // status code>".
    if (status == std::to_string(answer->status)) status += " <unknown status code>";
    return fail("version_server_unavailable: " + status);
  }
  return json::read_answer<TessarynVersionInfo>(answer->body_text(), kDecodeFailed, json::AnswerForm::object_or_values);
}

}  // namespace

Result<TessarynVersionInfo> check_tessaryn_version(const VersionCheckContext& ctx) {
  const http::Client client = http::build_http_client(ctx.client, ctx.env);
  // Overwritten by each failure, so the key service's error is dropped once the sync service fails
  // too.
  Error last;
  for (const std::string& base : {services::key_service_url(ctx.env), services::sync_service_url(ctx.env)}) {
    Result<TessarynVersionInfo> document = fetch_document(client, base + "/version");
    if (document) return document;
    last = document.error();
  }
  return fail(std::move(last));
}

}  // namespace tessaryn::update
