/*
 * Builds a vault that is ready for record commands and offers short ways to add records and look
 * at the result. The constructor creates and unlocks the vault, then places a template and a
 * project straight into the session's document and remembers their ids. input() fills requests
 * from those ids, add() sends one through add_record, and parse() turns the JSON answer back into
 * a typed value.
 */
#pragma once
// An unlocked vault with a test template (pin secret by flag, login_password marked not secret,
// host and panel_url required), a project, and readers of command answers.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "vault/model/read_instances.hpp"
#include "vault/content/content_context.hpp"
#include "vault/content/records.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::vault::testing {

using Fields = std::unordered_map<std::string, std::string>;

// Failures are recorded without stopping the test, and a default T comes back, so a caller may go
// on with empty values after a failed answer.
template <typename T>
T parse(const Result<WipedString>& answer) {
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  if (!answer) return T{};
  auto value = json::read_json_text<T>(*answer);
  EXPECT_TRUE(value) << (value ? "" : value.error());
  return value ? *value : T{};
}

struct ContentWorld : SessionWorld {
  ContentContext content;
  std::string category, tmpl, project;

  ContentWorld() {
    // A plain pointer to the context that ctx owns; it must be set before content is passed to a
    // command.
    content.store = ctx.get();
    EXPECT_TRUE(create());
    EXPECT_TRUE(unlock());
    with_session([&](VaultSession& s) {
      category = s.data.categories.front().id;
      Template t = new_template("测试", "custom_test", false,
                                {new_template_field("pin", "PIN", "text", true, false, {}),
                                 new_template_field("login_password", "登录密码", "password", false, false, {}),
                                 new_template_field("host", "主机", "text", false, true, {}),
                                 new_template_field("panel_url", "面板", "url", false, true, {}),
                                 new_template_field("username", "用户名", "text", false, false, {})},
                                ctx->model);
      // The id is read before the move on the next line, which leaves t in an unspecified state.
      tmpl = t.id;
      s.data.templates.push_back(std::move(t));
      Project p = new_project("项目", "", 0, ctx->model);
      project = p.id;
      s.data.projects.push_back(std::move(p));
    });
  }

  RecordInput input(std::string title, Fields fields = {{"host", "h"}}) const {
    RecordInput in;
    in.category_id = category;
    in.template_id = tmpl;
    in.title = std::move(title);
    in.fields = std::move(fields);
    return in;
  }
  // Adds a record and answers its id.
  std::string add(std::string title, Fields fields = {{"host", "h"}}) {
    return parse<Record>(add_record(state, input(std::move(title), std::move(fields)), content)).id;
  }
  // Returns a copy taken within the session callback, so edits to it do not reach the vault;
  // changes go through with_session.
  VaultData doc() {
    VaultData copy;
    with_session([&](VaultSession& s) { copy = s.data; });
    return copy;
  }
  // Searches a copy of the working document, not the saved file. A missing id marks the test as
  // failed and yields an empty record.
  Record stored_record(const std::string& id) {
    for (const Record& r : doc().records)
      if (r.id == id) return r;
    ADD_FAILURE() << "no record " << id;
    return {};
  }
  void lock_interface() {
    with_session([](VaultSession& s) { s.interface_locked = true; });
  }
};

}  // namespace tessaryn::vault::testing
