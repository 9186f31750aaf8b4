#pragma once
// Spending the one-time grants of `match_summaries`: `request_fill` releases a record's username
// and password for the page, `copy_field` puts one of them on the clipboard and has it cleared
// after the preferred delay. Both check the grant's context, the vault session and the record's
// match against the current page before anything leaves the desktop.
#include "browser_integration/dispatcher.hpp"

namespace tessaryn::browser_integration {

// Takes the grant named by the payload's `grantId` out of the map (it is spent from then on,
// whatever follows) and checks it against the request and the page's origin.
Result<BridgeGrant> consume_bridge_grant(BrowserBridgeState& state, const BrowserRequest& request,
                                         std::string_view page_origin);

Result<BridgeOutcome> request_fill(const BridgeDispatchContext& context, const BrowserRequest& request,
                                   const url::NormalizedUrl& page);
Result<BridgeOutcome> copy_field(const BridgeDispatchContext& context, const BrowserRequest& request,
                                 const url::NormalizedUrl& page);

}  // namespace tessaryn::browser_integration
