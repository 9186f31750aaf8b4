/*
 * Binds the command names for categories, projects, templates, reminders, login history and
 * Telegram to the vault functions behind them. A call's arguments are read by key and handed to a
 * lambda together with the vault state, and the lambda adds the store context or the notice
 * environment where the function needs one. Model results go through as_model_json, while other
 * results are returned as they are for the command layer to write. The two commands that receive
 * notification settings also wipe the bot token from their own copies before they return.
 */
#include "app/content_catalogue_commands.hpp"

#include "json/schema.hpp"
#include "vault/content/categories.hpp"
#include "vault/content/notifications.hpp"
#include "vault/content/projects.hpp"
#include "vault/content/reminders.hpp"
#include "vault/content/templates.hpp"

namespace tessaryn::app {

namespace {

// Model values are written in their declared key order.
template <typename T>
Result<JsonText> as_model_json(Result<T> value) {
  // An error passes through unchanged, so the caller sees the vault function's own message; only a
  // success is turned into text. Wrapping the text in JsonText matters, because a plain string
  // would be quoted again when the answer is written.
  if (!value) return fail(value.error());
  return JsonText{json::to_json_text(*value)};
}

using Ids = std::vector<std::string>;

}  // namespace

// The quoted names are the keys looked up in the call's body, so renaming one breaks its callers
// even though the code still compiles. The entries in params follow the order of the lambda's
// parameters. The captured shared pointers keep the environment alive for as long as the bodies
// are registered.
void register_content_catalogue_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> ctx,
                                         std::shared_ptr<const vault::LoginNoticeEnv> notice) {
  // Categories.
  commands.add_sync("add_category", params(state<VaultState>("state"), arg<vault::CategoryInput>("category")),
                    [ctx](VaultState& vault, const vault::CategoryInput& input) {
                      return as_model_json(vault::add_category(vault, input, *ctx));
                    });
  commands.add_sync("rename_category", params(state<VaultState>("state"), arg<vault::RenameCategoryInput>("category")),
                    [ctx](VaultState& vault, const vault::RenameCategoryInput& input) {
                      return as_model_json(vault::rename_category(vault, input, *ctx));
                    });
  // The deletion's result is returned directly, without as_model_json, so its status or error
  // reaches the command layer as the vault function gave it. The other deletions here do the same.
  commands.add_sync("delete_category", params(state<VaultState>("state"), arg<std::string>("categoryId")),
                    [ctx](VaultState& vault, const std::string& id) { return vault::delete_category(vault, id, *ctx); });
  commands.add_sync("reorder_categories", params(state<VaultState>("state"), arg<Ids>("categoryIds")),
                    [ctx](VaultState& vault, const Ids& ids) {
                      // The ids arrive as one array and are passed on in the order received, with
                      // no sorting or removal of duplicates here. Any check that the list matches
                      // the existing categories belongs to the vault function.
                      return as_model_json(vault::reorder_categories(vault, ids, *ctx));
                    });

  // Projects.
  commands.add_sync("add_project", params(state<VaultState>("state"), arg<vault::ProjectInput>("project")),
                    [ctx](VaultState& vault, const vault::ProjectInput& input) {
                      return as_model_json(vault::add_project(vault, input, *ctx));
                    });
  commands.add_sync("update_project", params(state<VaultState>("state"), arg<vault::ProjectUpdateInput>("project")),
                    [ctx](VaultState& vault, const vault::ProjectUpdateInput& input) {
                      // An update takes its own input type, separate from the one for adding, and
                      // has no id argument beside it: whatever identifies the project has to be
                      // inside that one object.
                      return as_model_json(vault::update_project(vault, input, *ctx));
                    });
  commands.add_sync("delete_project", params(state<VaultState>("state"), arg<std::string>("projectId")),
                    [ctx](VaultState& vault, const std::string& id) { return vault::delete_project(vault, id, *ctx); });
  commands.add_sync("reorder_projects", params(state<VaultState>("state"), arg<Ids>("projectIds")),
                    [ctx](VaultState& vault, const Ids& ids) { return as_model_json(vault::reorder_projects(vault, ids, *ctx)); });

  // Templates.
  commands.add_sync("add_template", params(state<VaultState>("state"), arg<vault::TemplateInput>("template")),
                    [ctx](VaultState& vault, const vault::TemplateInput& input) {
                      return as_model_json(vault::add_template(vault, input, *ctx));
                    });
  commands.add_sync("copy_template", params(state<VaultState>("state"), arg<std::string>("templateId")),
                    [ctx](VaultState& vault, const std::string& id) {
                      // Copying and resetting a template need only its id, yet both answer with a
                      // model value, so they are wrapped like the additions and updates.
                      return as_model_json(vault::copy_template(vault, id, *ctx));
                    });
  commands.add_sync("update_template", params(state<VaultState>("state"), arg<vault::TemplateUpdateInput>("template")),
                    [ctx](VaultState& vault, const vault::TemplateUpdateInput& input) {
                      return as_model_json(vault::update_template(vault, input, *ctx));
                    });
  commands.add_sync("reset_system_template", params(state<VaultState>("state"), arg<std::string>("templateId")),
                    [ctx](VaultState& vault, const std::string& id) {
                      return as_model_json(vault::reset_system_template(vault, id, *ctx));
                    });
  commands.add_sync("delete_template", params(state<VaultState>("state"), arg<std::string>("templateId")),
                    [ctx](VaultState& vault, const std::string& id) { return vault::delete_template(vault, id, *ctx); });

  // Reminders and login history.
  commands.add_sync("clear_login_history", params(state<VaultState>("state")),
                    [ctx](VaultState& vault) { return vault::clear_login_history(vault, *ctx); });
  // Listing gets only the vault state, so this lambda captures nothing, unlike the toggle and the
  // deletion below, which are given the store context.
  commands.add_sync("list_reminders", params(state<VaultState>("state")),
                    [](VaultState& vault) { return as_model_json(vault::list_reminders(vault)); });
  commands.add_sync("toggle_reminder",
                    params(state<VaultState>("state"), arg<std::string>("reminderId"), arg<bool>("enabled")),
                    [ctx](VaultState& vault, const std::string& id, bool enabled) {
                      // The wanted setting is passed explicitly as a boolean, so the call states
                      // the target value instead of asking for whatever the opposite is at that
                      // moment.
                      return as_model_json(vault::toggle_reminder(vault, id, enabled, *ctx));
                    });
  commands.add_sync("delete_reminder", params(state<VaultState>("state"), arg<std::string>("reminderId")),
                    [ctx](VaultState& vault, const std::string& id) { return vault::delete_reminder(vault, id, *ctx); });

  // Telegram.
  commands.add_sync("save_notification_settings",
                    params(state<VaultState>("state"), arg<vault::NotificationSettings>("settings")),
                    [ctx](VaultState& vault, vault::NotificationSettings settings) -> Result<JsonText> {
                      // The settings are taken by value so that this body owns a copy it can
                      // change. With a const reference the token could not be wiped afterwards.
                      auto saved = vault::save_notification_settings(vault, settings, *ctx);
                      // Done before the result is tested, so the token is wiped on the failing
                      // path as well as on the successful one.
                      wipe_string(settings.telegram_bot_token);
                      if (!saved) return fail(saved.error());
                      // The answer carries the token as stored; the copy it was written from goes too.
                      JsonText answer{json::to_json_text(*saved)};
                      // This has to follow the writing of the answer: the JSON is made from this
                      // same object, and wiping first would send back settings without their
                      // token.
                      wipe_string(saved->telegram_bot_token);
                      return answer;
                    });
  commands.add_sync("test_telegram_safe_message",
                    params(state<VaultState>("state"), arg<vault::NotificationSettings>("settings"),
                           arg<std::string>("message")),
                    [notice](VaultState& vault, vault::NotificationSettings settings, const std::string& message) {
                      // The result is kept in a local variable because the token is needed during
                      // the call but must be wiped before returning. Returning the call directly
                      // would leave no place for the wipe. An error takes the same path as a
                      // success.
                      auto answer = vault::test_telegram_safe_message(vault, settings, message, notice->network);
                      wipe_string(settings.telegram_bot_token);
                      return answer;
                    });
  // This takes no settings argument, so there is no token copy to wipe here. It passes the whole
  // notice environment, where the test message above needs only its network part.
  commands.add_sync("send_login_telegram_notification", params(state<VaultState>("state")),
                    [notice](VaultState& vault) { return vault::send_login_telegram_notification(vault, *notice); });
}

}  // namespace tessaryn::app
