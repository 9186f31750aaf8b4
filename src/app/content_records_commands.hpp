#pragma once
// Registers the record commands: the masked view and search, records and the recycle bin, reveal,
// copy and view counts, and drafts.
#include <memory>

#include "app/dispatcher.hpp"
#include "vault/content/content_context.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::app {

// `ctx` (and the store context it points to) lives as long as the registry.
void register_content_records_commands(CommandRegistry& commands, std::shared_ptr<const vault::ContentContext> ctx);

}  // namespace tessaryn::app
