#pragma once
// Sends one command through a real dispatcher and waits for its answer, for the command tests.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "json/parse_tree.hpp"

namespace tessaryn::app::testing {

// What a command test dispatches through: the states, the commands under test, an event slot and
// the command threads.
struct CommandRig {
  StateRegistry states;
  CommandRegistry registry;
  EventSlot events;
  CommandRuntime runtime;
  Dispatcher dispatcher{registry, states, events, runtime};
};

struct Reply {
  bool resolved = false;
  std::string text;  // the JSON text, or the error text of a rejection
};

// One call, answered on the command thread; the answer's state is shared with the sink, which may
// still be running when the test reads it.
inline Reply send_command(Dispatcher& dispatcher, const std::string& name, std::string_view body_text = "{}") {
  auto body = tessaryn::json::parse_json_tree(body_text);
  EXPECT_TRUE(body.has_value()) << body_text;
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto answer = promise->get_future();
  dispatcher.invoke(make_call(name, CallBody(std::move(*body)), [promise, answered](Answer a) {
    if (answered->exchange(true)) return;
    const std::string raw(a.json.data(), a.json.size());
    promise->set_value({a.resolved, a.resolved ? raw : nlohmann::json::parse(raw).get<std::string>()});
  }));
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
  return answer.get();
}

}  // namespace tessaryn::app::testing

// The helpers by their short names in every test of the folder.
namespace tessaryn::app {

using testing::Reply;

}  // namespace tessaryn::app
