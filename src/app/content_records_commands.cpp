/*
 * Binds the record, recycle bin, sensitive field and draft command names to the vault functions
 * behind them. Each body receives the vault state first and then the arguments read by key from
 * the call. Results that are data go through as_json, while deletions, the emptying commands and
 * the two sensitive-field commands return the vault function's result directly. Functions that
 * need more than the vault state also get the shared content context.
 */
#include "app/content_records_commands.hpp"

#include "vault/content/drafts.hpp"
#include "vault/content/records.hpp"
#include "vault/content/reveal.hpp"
#include "vault/content/view.hpp"

namespace tessaryn::app {

namespace {

}  // namespace

// The lambdas hold the context by shared pointer and dereference it on each call without a null
// test, so it must not be null when the commands are registered.
void register_content_records_commands(CommandRegistry& commands, std::shared_ptr<const vault::ContentContext> ctx) {
  using vault::Record;
  using vault::RecordInput;
  using vault::VaultDraft;
  // Makes a new parameter descriptor on each call, so every registration gets its own and the
  // state's key is spelled in one place.
  const auto vault_state = [] { return state<VaultState>("state"); };

  commands.add_sync("get_vault_data", params(vault_state()),
                    [ctx](VaultState& v) { return as_json(vault::get_vault_data(v, *ctx)); });
  commands.add_sync("get_records", params(vault_state()),
                    [ctx](VaultState& v) { return as_json(vault::get_records(v, *ctx)); });
  commands.add_sync("search_records", params(vault_state(), arg<std::string>("keyword")),
                    [ctx](VaultState& v, const std::string& keyword) {
                      return as_json(vault::search_records(v, keyword, *ctx));
                    });
  // Reading a record for editing needs only the vault state, so nothing is captured. The draft
  // counterpart below works the same way.
  commands.add_sync("get_record_for_edit", params(vault_state(), arg<std::string>("recordId")),
                    [](VaultState& v, const std::string& id) { return as_json(vault::get_record_for_edit(v, id)); });

  commands.add_sync("add_record", params(vault_state(), arg<RecordInput>("record")),
                    [ctx](VaultState& v, RecordInput input) {
                      // The input is taken by value and moved on, which spares a second copy of
                      // the record's contents. It must not be used after this call.
                      return as_json(vault::add_record(v, std::move(input), *ctx));
                    });
  commands.add_sync("update_record", params(vault_state(), arg<Record>("record")), [ctx](VaultState& v, Record record) {
    // The whole record is the argument, with no separate id, so the record to replace has to be
    // identified from within the object.
    return as_json(vault::update_record(v, std::move(record), *ctx));
  });
  commands.add_sync("delete_record", params(vault_state(), arg<std::string>("recordId")),
                    [ctx](VaultState& v, const std::string& id) { return vault::delete_record(v, id, *ctx); });
  // The recycle bin commands use the key entryId, not recordId. A caller that sends recordId here
  // is refused for a missing key before the body runs.
  commands.add_sync("restore_recycle_bin_record", params(vault_state(), arg<std::string>("entryId")),
                    [ctx](VaultState& v, const std::string& id) {
                      return as_json(vault::restore_recycle_bin_record(v, id, *ctx));
                    });
  commands.add_sync("empty_recycle_bin", params(vault_state()),
                    [ctx](VaultState& v) { return vault::empty_recycle_bin(v, *ctx); });
  commands.add_sync("permanently_delete_recycle_bin_record", params(vault_state(), arg<std::string>("entryId")),
                    [ctx](VaultState& v, const std::string& id) {
                      return vault::permanently_delete_recycle_bin_record(v, id, *ctx);
                    });

  commands.add_sync("reveal_sensitive_field",
                    params(vault_state(), arg<std::string>("recordId"), arg<std::string>("fieldKey")),
                    [](VaultState& v, const std::string& id, const std::string& key) {
                      // Both arguments are strings, so swapping them here or in params would still
                      // compile and only fail at run time. The order is the record's id, then the
                      // field's key.
                      return vault::reveal_sensitive_field(v, id, key);
                    });
  commands.add_sync("copy_sensitive_field",
                    params(vault_state(), arg<std::string>("recordId"), arg<std::string>("fieldKey")),
                    [](VaultState& v, const std::string& id, const std::string& key) {
                      return vault::copy_sensitive_field(v, id, key);
                    });
  commands.add_sync("increment_record_view_count", params(vault_state(), arg<std::string>("recordId")),
                    [ctx](VaultState& v, const std::string& id) {
                      // Counting a view is a command of its own: the reveal and copy bodies above
                      // are not given the context, and this one is.
                      return as_json(vault::increment_record_view_count(v, id, *ctx));
                    });

  // The draft is moved into the vault function in the same way as a record, and the result is
  // written as JSON for the caller.
  commands.add_sync("save_draft", params(vault_state(), arg<VaultDraft>("draft")), [ctx](VaultState& v, VaultDraft d) {
    return as_json(vault::save_draft(v, std::move(d), *ctx));
  });
  commands.add_sync("get_draft_for_edit", params(vault_state(), arg<std::string>("draftId")),
                    [](VaultState& v, const std::string& id) { return as_json(vault::get_draft_for_edit(v, id)); });
  commands.add_sync("delete_draft", params(vault_state(), arg<std::string>("draftId")),
                    [ctx](VaultState& v, const std::string& id) { return vault::delete_draft(v, id, *ctx); });
  // Clearing takes no ids, so one call covers the drafts as a whole, where delete_draft needs the
  // id of one.
  commands.add_sync("clear_drafts", params(vault_state()), [ctx](VaultState& v) { return vault::clear_drafts(v, *ctx); });
}

}  // namespace tessaryn::app
