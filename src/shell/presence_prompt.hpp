#pragma once
// The desktop's prompt for the user-presence check: a modal password dialog on the main window,
// shown on the GTK thread while the asking thread (a command's) waits for the answer. The typed
// text goes straight into a SecretString and the entry is emptied. An emergency lock or a quit
// while it is open answers "canceled"; no page script ever sees the dialog.
#include <gtk/gtk.h>

#include <memory>
#include <string_view>

#include "platform/user_presence.hpp"

namespace tessaryn::shell {

class PresencePrompt {
 public:
  // On the GTK thread; `parent` outlives the prompt's use (the main window is never destroyed
  // before the loop ends, and close() comes first then).
  explicit PresencePrompt(GtkWindow* parent);
  ~PresencePrompt();
  PresencePrompt(const PresencePrompt&) = delete;
  PresencePrompt& operator=(const PresencePrompt&) = delete;

  // Any thread but the GTK one (there it answers unavailable rather than wait on itself): shows
  // the dialog and blocks until it is answered.
  platform::PasswordPromptResult ask(std::string_view caption, std::string_view message);

  // On the GTK thread: an open dialog answers canceled (the emergency lock).
  void cancel();
  // On the GTK thread: cancel(), and every later question answers canceled (quit, loop ended).
  void close();

  // The prompt the user-presence check is given; it keeps this prompt's state alive.
  platform::PasswordPrompt as_prompt();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn::shell
