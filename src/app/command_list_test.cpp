/*
 * Checks the command catalogue as data, then its lookup function. The names must be unique,
 * lower-case and within set lengths, and the asynchronous ones must match a fixed set, so changing
 * a command's execution means changing this test too.
 */
#include "app/command_list.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tessaryn::app {
namespace {

TEST(CommandList, HoldsTheUniqueNamesAndTheSixAsynchronousCommands) {
  std::set<std::string_view> names;
  std::set<std::string_view> async;
  for (const auto& listed : kCommandCatalogue) {
    SCOPED_TRACE(std::string(listed.name));
    // Insertion reports false for a name already in the set, which exposes a repeat at the entry
    // that causes it.
    EXPECT_TRUE(names.insert(listed.name).second) << "repeated";
    EXPECT_GE(listed.name.size(), 10u);
    EXPECT_LE(listed.name.size(), 38u);
    EXPECT_NE(listed.name.size(), 35u);
    EXPECT_EQ(listed.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos);
    if (listed.execution == Execution::Async) async.insert(listed.name);
  }
  EXPECT_EQ(names.size(), 130u);
  EXPECT_EQ(async, (std::set<std::string_view>{"server_sync_auto", "server_sync_locked_fast_forward",
                                               "run_local_password_health_scan", "run_password_breach_scan",
                                               "run_account_breach_scan", "list_authorized_devices"}));
}

TEST(CommandList, LookupIsExact) {
  ASSERT_NE(find_catalogued_command("set_close_to_tray"), nullptr);
  EXPECT_EQ(find_catalogued_command("set_close_to_tray")->name, "set_close_to_tray");
  // A different case, a trailing space and an empty name must each miss, as names are compared
  // byte for byte.
  EXPECT_EQ(find_catalogued_command("Set_close_to_tray"), nullptr);
  EXPECT_EQ(find_catalogued_command("set_close_to_tray "), nullptr);
  EXPECT_EQ(find_catalogued_command(""), nullptr);
}

}  // namespace
}  // namespace tessaryn::app
