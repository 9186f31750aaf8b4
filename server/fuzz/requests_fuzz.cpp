// Any request through the server's routes: the input's first line names a route ("METHOD
// TEMPLATE"; an unknown one picks a route by its first byte), the rest is the body. The request
// carries the deployment's token and the current code of a bound account, so the body reaches the
// readers behind the checks of the caller. Every answer must be a status the listener can send, JSON for an
// error, no refusal may carry a key share, and the store must still answer afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/fuzz/fuzz_world.hpp"

using namespace tessaryn;
using namespace tessaryn::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::World& world = fuzz::world();
  const auto answer = world.answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  if (answer->status < 200 || answer->status > 599) std::abort();
  if (answer->status >= 400 && answer->content_type != "application/json") std::abort();
  // The member, not the word: a refusal may name the field it refuses ("server_key_share_invalid").
  if (answer->status != 200 && answer->body.find("\"server_key_share\"") != std::string_view::npos) std::abort();
  if (!world.store_answers()) std::abort();
  // Accepted uploads pile up as backups: trimmed now and then, so a long run stays small.
  static unsigned runs = 0;
  if (++runs % 256 == 0 && !world.store->prune_backups(2)) std::abort();
  return 0;
}
