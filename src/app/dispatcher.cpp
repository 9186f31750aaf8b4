/*
 * Takes a command call from its arrival to its single answer. The registry keeps the commands
 * sorted by name, and the dispatcher looks one up, moves the call into a task on the thread pool
 * its entry selects, and runs the wrapper there. The wrapper finds arguments in the call's body
 * and answers through the Responder, which gives up its sink on the first answer and rejects by
 * itself if dropped without one. After the wrapper has run, the body is wiped. Registration has to
 * be finished before dispatching starts, since tasks keep pointers to registry entries.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "common/secret.hpp"

namespace tessaryn::app {

namespace {

// Orders names by length first and by bytes only among equals, so "get_records" with 11 characters
// comes before "add_category" with 12. Insertion and lookup must both use this order, or the
// binary search would miss entries.
bool shorter_or_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

WipedString json_string(std::string_view text) {
  WipedString out;
  json::JsonOut::append_quoted(out, text);
  return out;
}

}  // namespace

// Assigning over a responder that still owes an answer rejects that older call first, while
// command_ still holds its name. Taking the other's sink leaves null behind, so the moved-from
// object stays silent when it is destroyed.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) reject(fmt::format("command {} was dropped without an answer", json::message_excerpt(command_)));
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

// The last guard for a call that nobody answered, for example when its task is discarded: the
// caller gets an error and does not wait forever.
Responder::~Responder() {
  if (sink_) reject(fmt::format("command {} was dropped without an answer", json::message_excerpt(command_)));
}

void Responder::resolve(WipedString json_text) {
  if (!sink_) return;
  // The sink is taken out before it is called, so a second answer, even one made from inside the
  // sink, finds null and does nothing.
  AnswerSink sink = std::exchange(sink_, nullptr);
  sink(Answer{true, std::move(json_text)});
}

void Responder::reject(std::string_view error_text) {
  if (!sink_) return;
  AnswerSink sink = std::exchange(sink_, nullptr);
  // The error is plain text and is quoted into a JSON string here, whereas resolve expects text
  // that is JSON already.
  sink(Answer{false, json_string(error_text)});
}

Call make_call(std::string command, CallBody body, AnswerSink sink) {
  // The name is passed without a move because the next line still needs it for the call itself.
  Responder responder(command, std::move(sink));
  return Call{std::move(command), std::move(body), std::move(responder)};
}

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed_error(std::string_view key, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
                     "this command",
                     key, command);
}

// Gives a pointer into the call's body, valid only while that body lives. A key that is present
// with the value null yields a pointer to that null, whereas nullptr means an optional key is
// absent.
Result<nlohmann::json*> locate_argument(const ArgContext& ctx, std::string_view key, bool optional) {
  if (key.empty())
    return fail(invalid_args_error(
        key, ctx.command,
        fmt::format("command {} has an argument with no name with a non-optional value", ctx.command)));
  // Tested before optional is considered, so a binary body is refused for optional arguments too.
  if (std::holds_alternative<Bytes>(ctx.body))
    return fail(invalid_args_error(
        key, ctx.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", ctx.command, key)));
  auto& body = std::get<nlohmann::json>(ctx.body);
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end()) return &*it;
  }
  // Reached when the key is absent and also when the body is not an object, such as an array; both
  // count as a missing key.
  if (optional) return nullptr;
  return fail(invalid_args_error(key, ctx.command, fmt::format("command {} missing required key {}", ctx.command, key)));
}

// Takes nothing from the body: a command with this parameter gets a reference to the runtime's
// blocking pool, so the caller sends no key for it.
Result<BlockingPoolParam::value_type> BlockingPoolParam::read(const ArgContext& ctx) const {
  return std::ref(ctx.runtime.blocking());
}

// The overloads decide how a result becomes JSON. Plain and secret strings are quoted, while
// JsonText passes through as it is, so text that is already JSON must be wrapped in it.
Result<WipedString> write_answer(std::nullptr_t) { return WipedString("null"); }
Result<WipedString> write_answer(bool value) { return WipedString(value ? "true" : "false"); }
Result<WipedString> write_answer(std::string_view text) { return json_string(text); }
Result<WipedString> write_answer(const std::string& text) { return json_string(text); }
Result<WipedString> write_answer(const SecretString& text) { return json_string(text.view()); }
Result<WipedString> write_answer(JsonText value) { return std::move(value.text); }

Result<WipedString> write_answer(const nlohmann::json& value) {
  try {
    std::string text = value.dump();
    WipedString out(text.data(), text.size());
    // The dump is an ordinary string that would be freed with its contents intact, so it is wiped
    // once copied. Dumping throws on text that is not valid UTF-8, which the handler below turns
    // into an error.
    wipe_string(text);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("JSON error: {}", e.what()));
  }
}

void CommandRegistry::add(std::string_view name, Execution execution, Wrapper wrapper, Lane lane) {
  const CatalogueEntry* listed = find_catalogued_command(name);
  // The first matching fault wins, and the null test has to come first because the next one reads
  // through the pointer.
  const char* fault = listed == nullptr                  ? "is not a catalogued command"
                      : listed->execution != execution   ? "is registered with the wrong execution"
                      : find(name) != nullptr          ? "is registered twice"
                                                       : nullptr;
  // A bad registration is a programming mistake, so the program stops here instead of running with
  // a command that cannot be reached or is ambiguous.
  if (fault != nullptr) {
    std::fprintf(stderr, "tessaryn: command %.*s %s\n", static_cast<int>(name.size()), name.data(), fault);
    std::abort();
  }
  // The entry takes its name from the catalogue, not from the caller's view, whose characters
  // might not live as long as the registry.
  Entry entry{listed->name, execution, std::move(wrapper), lane};
  auto at = std::lower_bound(entries_.begin(), entries_.end(), entry.name,
                             [](const Entry& e, std::string_view n) { return shorter_or_less(e.name, n); });
  entries_.insert(at, std::move(entry));
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return shorter_or_less(e.name, n); });
  // The search gives the first entry not ordered before the name, which may be a different
  // command, so equality still has to be checked.
  return at != entries_.end() && at->name == name ? &*at : nullptr;
}

namespace {

// The arguments were read from copies, and a body is freed without wiping: once the command has
// run, every string of it (passwords, field values, tokens) and a binary body are wiped. Walked
// with a list, not recursion, since a body may nest deeply.
void wipe_call_body(CallBody& body) {
  if (Bytes* bytes = std::get_if<Bytes>(&body)) {
    secure_wipe(bytes->data(), bytes->size());
    return;
  }
  // The body may itself be a string, so the walk starts with the root. For {"a":["x",1]} it takes
  // the object, then the array, then 1, which is skipped, and then "x", which is wiped.
  std::vector<nlohmann::json*> pending{&std::get<nlohmann::json>(body)};
  while (!pending.empty()) {
    nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) wipe_string(value->get_ref<std::string&>());
    else if (value->is_structured())
      for (nlohmann::json& element : *value) pending.push_back(&element);
  }
}

}  // namespace

// Returns false only for an unknown name, and then leaves the call untouched so that invoke can
// still reject it. On true the call has been moved away and its answer comes from the task.
bool Dispatcher::dispatch_invoke(Call& call) {
  const CommandRegistry::Entry* entry = registry_.find(call.command);
  if (entry == nullptr) return false;
  auto taken = std::make_shared<Call>(std::move(call));
  // An asynchronous command goes to the async pool whatever its lane; the lane only chooses
  // between the two pools for synchronous ones.
  ThreadPool& pool = entry->execution == Execution::Async ? runtime_.async()
                     : entry->lane == Lane::locks         ? runtime_.locks()
                                                          : runtime_.commands();
  // The task holds the registry entry, the states, the event slot and the runtime, never the
  // dispatcher itself: all four outlive the runtime's threads.
  pool.post([entry, taken, &states = states_, &events = events_, &runtime = runtime_] {
    const ArgContext ctx{entry->name, taken->body, states, events, runtime};
    try {
      entry->wrapper(*taken, ctx);
    } catch (...) {
      // A body that throws still gets its one answer; what it threw stays out of the answer,
      // since an exception's text may carry anything the body was holding.
      taken->responder.reject(fmt::format("command {} failed unexpectedly", entry->name));
    }
    // Runs after a normal return and after an exception alike. It must stay behind the wrapper,
    // which still reads its arguments from this body.
    wipe_call_body(taken->body);
  });
  return true;
}

void Dispatcher::invoke(Call call) {
  if (dispatch_invoke(call)) return;
  call.responder.reject(command_not_found_error(call.command));
}

std::string command_not_found_error(std::string_view name) {
  // The format text is a named constant checked only at run time, so it must keep a placeholder
  // that suits this one argument.
  return fmt::format(fmt::runtime(kCommandNotFound), json::message_excerpt(name));
}

}  // namespace tessaryn::app
