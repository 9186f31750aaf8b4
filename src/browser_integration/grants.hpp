#pragma once
// Spending the one-time grants of `match_summaries`: `request_fill` releases a record's username
// and password for the page, `copy_field` puts one of them on the clipboard and has it cleared
// after the preferred delay. Both check the grant's context, the vault session and the record's
// match against the current page before anything leaves the desktop. A password leaves only after
// the user allowed it on the desktop, once or always for the site (kept with the record), except
// that a high-risk page is asked about every time: any program of the user can reach the bridge,
// so nothing the request says stands in for the user's answer.
#include <cstdint>
#include <optional>
#include <string_view>

#include "browser_integration/dispatcher.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::browser_integration {

// The record field that keeps the sites where the user chose "always": page origins
// ("https://host[:port]"), one a line. An ordinary field, so it travels with the record through
// sync and merge and leaves with it.
inline constexpr std::string_view kFillAllowedOriginsField = "browser_fill_allowed_origins";

// How long a question waits for the user, from the moment it is asked: long enough to notice the
// window and read it, short like a grant's, and the grant it holds expires with it.
inline constexpr std::int64_t kFillConfirmationSeconds = 60;

inline constexpr std::string_view kFillConfirmationRequiredStatus = "desktop_confirmation_required";
inline constexpr std::string_view kFillConfirmationPendingStatus = "desktop_confirmation_pending";
inline constexpr std::string_view kFillRefused = "user_rejected";
inline constexpr std::string_view kFillConfirmationEvent = "tessaryn://browser-fill-confirmation-requested";

// Whether the user chose "always" for this origin on the record.
bool record_allows_fill_origin(const vault::Record& record, std::string_view origin);
// Adds the origin to the record's list; false when it was there already.
bool allow_fill_origin(vault::Record& record, std::string_view origin);

// The question the desktop asks before this grant's password goes to the page, or none: none
// for a record allowed "always" on a page of normal risk; a high-risk page always asks, with its
// risks named and without "always".
std::optional<FillConfirmation> fill_question(const vault::Record& record, const BridgeGrant& grant,
                                              const url::NormalizedUrl& page, std::string_view action);

Result<BridgeOutcome> request_fill(const BridgeDispatchContext& context, const BrowserRequest& request,
                                   const url::NormalizedUrl& page);
Result<BridgeOutcome> copy_field(const BridgeDispatchContext& context, const BrowserRequest& request,
                                 const url::NormalizedUrl& page);

}  // namespace tessaryn::browser_integration
