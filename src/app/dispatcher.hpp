#pragma once
// The command layer: a call (name, argument body, one-shot answer channel) is matched by exact
// name to a registered wrapper, which reads its parameters in declaration order, runs the body and
// answers exactly once. Synchronous commands run one after another on the serial command thread,
// asynchronous ones on the runtime's pool (their heavy part goes to the blocking pool). The lock
// commands have a serial thread of their own, so a lock never queues behind a long command: it
// cancels that command's service calls and then waits only for the session lock.
//
// Registering a command, one line each:
//   registry.add_sync("set_close_to_tray", params(arg<bool>("enabled"), state<WindowBehaviorState>("state")),
//                     [](bool enabled, WindowBehaviorState& s) { s.close_to_tray = enabled; });
// A body returns nothing, Status, a value, or Result<value>; values are written as compact JSON
// (see write_answer); an error text rejects the call.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/command_list.hpp"
#include "app/managed_states.hpp"
#include "common/events.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/secret.hpp"
#include "json/json_out.hpp"
#include "vault/model/read_instances.hpp"
#include "vault/codec/readers.hpp"

namespace tessaryn::app {

using Bytes = std::vector<std::uint8_t>;
// The argument body as the shell delivers it: a parsed JSON value or a byte payload.
using CallBody = std::variant<nlohmann::json, Bytes>;

// What goes back to the page: resolved with the result's JSON text, or rejected with a JSON value
// (the error text as a JSON string). The buffer wipes itself: results can hold revealed secrets.
struct Answer {
  bool resolved = false;
  WipedString json;
};
// Called on the thread that answers (the command thread or a runtime worker); the shell carries
// the answer over to its own thread.
using AnswerSink = std::function<void(Answer)>;

// The one-shot answer channel. A second answer is ignored; a responder released without any
// answer rejects the call itself, so no handled call is left waiting.
class Responder {
 public:
  Responder() = default;
  Responder(std::string command, AnswerSink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept
      : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(WipedString json_text);
  void reject(std::string_view error_text);
  bool answered() const noexcept { return !sink_; }

 private:
  std::string command_;
  AnswerSink sink_;
};

struct Call {
  std::string command;
  CallBody body;
  Responder responder;
};

// A call whose answers go to `sink`.
Call make_call(std::string command, CallBody body, AnswerSink sink);

// Already written compact JSON (for result types whose writers live with their owners).
struct JsonText {
  WipedString text;
};

// A command's written answer, or its failure.
inline Result<JsonText> as_json(Result<WipedString> text) {
  if (!text) return fail(text.error());
  return JsonText{std::move(*text)};
}

class CommandRuntime;

// What a parameter reader sees of the call.
struct ArgContext {
  std::string_view command;
  CallBody& body;
  const StateRegistry& states;
  const EventSlot& events;
  CommandRuntime& runtime;
};

// The error texts of parameter reading.
std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reason);
std::string state_not_managed_error(std::string_view key, std::string_view command);

// The value under `key`: nullptr when absent and `optional`; else the invalid-args error.
Result<nlohmann::json*> locate_argument(const ArgContext& ctx, std::string_view key, bool optional);

template <typename T>
struct is_std_optional : std::false_type {};
template <typename T>
struct is_std_optional<std::optional<T>> : std::true_type {};

// A JSON argument of kind T: std::string (text), std::optional<std::string> (optional text: absent
// or null), SecretString (text that is a secret), bool, the 32/64-bit integers, a list of text, a
// vault type with a named reader (read through vault::read_argument), or any other type the schema
// engine knows (the command input types, which their owners describe).
template <typename T>
struct Arg {
  using value_type = T;
  std::string_view key;

  Result<T> read(const ArgContext& ctx) const {
    constexpr bool optional = is_std_optional<T>::value;
    auto located = locate_argument(ctx, key, optional);
    if (!located) return fail(located.error());
    if constexpr (optional) {
      if (*located == nullptr) return T{};
    }
    nlohmann::json& value = **located;
    if constexpr (std::is_same_v<T, SecretString>) {
      // Moved out of the body, so the only copy left is the wiping one.
      if (value.is_string()) return SecretString::take(value.get_ref<std::string&>());
      return fail(invalid_args_error(key, ctx.command, json::read_json_value<std::string>(value).error()));
    } else {
      auto read = read_value(value);
      if (!read) return fail(invalid_args_error(key, ctx.command, read.error()));
      return read;
    }
  }

 private:
  static Result<T> read_value(nlohmann::json& value) {
    if constexpr (requires { vault::read_argument(value, std::type_identity<T>{}); })
      return vault::read_argument(value, std::type_identity<T>{});
    else
      return json::read_json_value<T>(value);
  }
};

template <typename S>
struct StateParam {
  using value_type = std::reference_wrapper<S>;
  std::string_view key;

  Result<value_type> read(const ArgContext& ctx) const {
    if (S* found = ctx.states.template find<S>()) return std::ref(*found);
    return fail(state_not_managed_error(key, ctx.command));
  }
};

// The blocking pool, for the heavy part of an asynchronous command; never fails.
struct BlockingPoolParam {
  using value_type = std::reference_wrapper<ThreadPool>;
  Result<value_type> read(const ArgContext& ctx) const;
};

// The process's event slot, for a command that reports progress to the page; never fails.
struct EventsParam {
  using value_type = std::reference_wrapper<const EventSlot>;
  Result<value_type> read(const ArgContext& ctx) const { return std::cref(ctx.events); }
};

template <typename T>
constexpr Arg<T> arg(std::string_view key) {
  return Arg<T>{key};
}
template <typename S>
constexpr StateParam<S> state(std::string_view key) {
  return StateParam<S>{key};
}
constexpr BlockingPoolParam blocking_pool() { return {}; }
constexpr EventsParam event_slot() { return {}; }

template <typename... P>
constexpr std::tuple<P...> params(P... p) {
  return std::tuple<P...>(p...);
}

// Compact JSON of a body's value.
Result<WipedString> write_answer(std::nullptr_t);
Result<WipedString> write_answer(bool value);
Result<WipedString> write_answer(std::string_view text);
Result<WipedString> write_answer(const std::string& text);
Result<WipedString> write_answer(const SecretString& text);
Result<WipedString> write_answer(const nlohmann::json& value);  // "JSON error: …" when it cannot be written
Result<WipedString> write_answer(JsonText value);
template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Result<WipedString> write_answer(I value) {
  json::JsonOut out;
  if constexpr (std::is_signed_v<I>) out.i64(value);
  else out.u64(value);
  return out.take();
}
template <typename T>
Result<WipedString> write_answer(const std::optional<T>& value) {
  if (!value) return write_answer(nullptr);
  return write_answer(*value);
}

namespace detail {

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<tl::expected<T, Error>> : std::true_type {};

template <typename T>
void answer_value(Responder& responder, T&& value) {
  auto text = write_answer(std::forward<T>(value));
  if (text) responder.resolve(std::move(*text));
  else responder.reject(text.error());
}

template <typename R>
void answer(Responder& responder, R&& result) {
  using D = std::decay_t<R>;
  if constexpr (is_result<D>::value) {
    if (!result) return responder.reject(result.error());
    if constexpr (std::is_void_v<typename D::value_type>) answer_value(responder, nullptr);
    else answer_value(responder, std::move(*result));
  } else {
    answer_value(responder, std::forward<R>(result));
  }
}

// Reads the parameters in order, stopping at the first failure (nothing after it is read and the
// body does not run), then runs the body and answers.
template <typename F, typename... P>
void run_wrapper(Call& call, const ArgContext& ctx, const std::tuple<P...>& ps, F& body) {
  std::tuple<std::optional<typename P::value_type>...> values;
  std::optional<Error> error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (error) return;
       auto r = std::get<I>(ps).read(ctx);
       if (r) std::get<I>(values).emplace(std::move(*r));
       else error = std::move(r.error());
     }()),
     ...);
  }(std::index_sequence_for<P...>{});
  if (error) return call.responder.reject(*error);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    using R = std::invoke_result_t<F&, typename P::value_type...>;
    if constexpr (std::is_void_v<R>) {
      std::invoke(body, std::move(*std::get<I>(values))...);
      answer_value(call.responder, nullptr);
    } else {
      answer(call.responder, std::invoke(body, std::move(*std::get<I>(values))...));
    }
  }(std::index_sequence_for<P...>{});
}

}  // namespace detail

// A registered wrapper: reads the call's parameters, runs the body and answers the call.
using Wrapper = std::function<void(Call&, const ArgContext&)>;

// Where a synchronous command runs: the serial command thread, or the lock thread beside it.
enum class Lane { commands, locks };

class CommandRegistry {
 public:
  struct Entry {
    std::string_view name;  // points into the catalogue
    Execution execution;
    Wrapper wrapper;
    Lane lane = Lane::commands;
  };

  template <typename... P, typename F>
  void add_sync(std::string_view name, std::tuple<P...> ps, F body) {
    add(name, Execution::Sync, typed(std::move(ps), std::move(body)));
  }
  // A lock command: synchronous, on the lock thread.
  template <typename... P, typename F>
  void add_lock(std::string_view name, std::tuple<P...> ps, F body) {
    add(name, Execution::Sync, typed(std::move(ps), std::move(body)), Lane::locks);
  }
  template <typename F>
  void add_lock(std::string_view name, F body) {
    add_lock(name, std::tuple<>{}, std::move(body));
  }
  template <typename F>
  void add_sync(std::string_view name, F body) {
    add_sync(name, std::tuple<>{}, std::move(body));
  }
  template <typename... P, typename F>
  void add_async(std::string_view name, std::tuple<P...> ps, F body) {
    add(name, Execution::Async, typed(std::move(ps), std::move(body)));
  }
  template <typename F>
  void add_async(std::string_view name, F body) {
    add_async(name, std::tuple<>{}, std::move(body));
  }

  // The lowest form: the wrapper answers the call itself. The name must be in the catalogue with
  // this execution and not registered yet; anything else is a wiring fault that ends the process.
  void add(std::string_view name, Execution execution, Wrapper wrapper, Lane lane = Lane::commands);

  // Exact, case-sensitive match over the whole name; no allocation.
  const Entry* find(std::string_view name) const;

 private:
  template <typename... P, typename F>
  static Wrapper typed(std::tuple<P...> ps, F body) {
    return [ps = std::move(ps), body = std::move(body)](Call& call, const ArgContext& ctx) mutable {
      detail::run_wrapper(call, ctx, ps, body);
    };
  }
  // Ordered by length, then bytes: a lookup compares bytes only with names of its own length.
  std::vector<Entry> entries_;
};

// The threads commands run on.
class CommandRuntime {
 public:
  explicit CommandRuntime(std::size_t async_workers = 2, std::size_t blocking_workers = 4)
      : blocking_(blocking_workers, "tessaryn-block"), async_(async_workers, "tessaryn-async"),
        locks_(1, "tessaryn-lock"), commands_(1, "tessaryn-cmd") {}
  ThreadPool& commands() { return commands_; }
  ThreadPool& locks() { return locks_; }
  ThreadPool& async() { return async_; }
  ThreadPool& blocking() { return blocking_; }

 private:
  // Destroyed in reverse: the command and lock threads and the async workers finish before the
  // blocking pool they may be waiting on.
  ThreadPool blocking_;
  ThreadPool async_;
  ThreadPool locks_;
  ThreadPool commands_;
};

inline constexpr std::string_view kCommandNotFound = "Command {} not found";
// kCommandNotFound with the name as sent, cut to its first 64 characters and "…".
std::string command_not_found_error(std::string_view name);

// Every registry and state given here must outlive the runtime's threads.
class Dispatcher {
 public:
  Dispatcher(const CommandRegistry& registry, const StateRegistry& states, const EventSlot& events,
             CommandRuntime& runtime)
      : registry_(registry), states_(states), events_(events), runtime_(runtime) {}

  // True: the name matched, the call was taken and will be answered exactly once. False: nothing
  // matched and the call is left as it was, unanswered.
  bool dispatch_invoke(Call& call);

  // The shell's entry: dispatch, or reject "Command {} not found" with the name as sent.
  void invoke(Call call);

 private:
  const CommandRegistry& registry_;
  const StateRegistry& states_;
  const EventSlot& events_;
  CommandRuntime& runtime_;
};

}  // namespace tessaryn::app
