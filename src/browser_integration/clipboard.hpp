#pragma once
// Clears the clipboard after a copied field's delay, on one thread for every copy: a queue ordered
// by deadline. An entry empties the clipboard only while it still holds that entry's text, so an
// older copy never clears a newer one, and each entry's copy of the text is wiped once handled.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "browser_integration/desktop.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"

namespace tessaryn::browser_integration {

class ClipboardClearer {
 public:
  // `desktop` and `clock` outlive the clearer.
  ClipboardClearer(const BridgeDesktop& desktop, const Clock& clock);
  ClipboardClearer(const ClipboardClearer&) = delete;
  ClipboardClearer& operator=(const ClipboardClearer&) = delete;
  // Stops the thread; entries still waiting are wiped without touching the clipboard.
  ~ClipboardClearer();

  // Starts the thread that handles entries as they fall due. Without it (tests with a set clock)
  // entries are handled only by clear_due().
  Status start();

  // Clears `text` off the clipboard `delay_seconds` from now (at once for 0).
  void schedule(SecretString text, std::uint64_t delay_seconds);

  // Handles every entry due by the clock now, oldest deadline first; answers how many.
  std::size_t clear_due();

  std::size_t pending() const;

 private:
  using Queue = std::multimap<std::chrono::system_clock::time_point, SecretString>;
  void handle(const SecretString& text) const;
  void run();

  const BridgeDesktop& desktop_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Queue queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessaryn::browser_integration
