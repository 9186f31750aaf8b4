// The desktop's confirmation prompt on a window of its own, checked by the real PAM presence
// check: asks ROUNDS times, one after the other, printing "asking N" before each question and the
// outcome after it ("confirmed", or the error text). A line "close" on standard input closes the
// prompt on the GTK thread, as a quit does. Without a display the check has no prompt and answers
// at once. Never installed or shipped.
//   tessaryn-presence-probe ROUNDS
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/user_presence.hpp"
#include "shell/presence_prompt.hpp"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string outcome(const tessaryn::Status& st) { return st ? std::string("confirmed") : st.error(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  if (!gtk_init_check(nullptr, nullptr)) {
    tessaryn::platform::PamUserPresence headless;
    say(outcome(headless.confirm()));
    return 0;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "presence probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_widget_show_all(window);
  tessaryn::shell::PresencePrompt prompt(GTK_WINDOW(window));
  tessaryn::platform::PamUserPresence presence(prompt.as_prompt());
  // Detached: it may sit in a read when the probe ends.
  std::thread([&prompt] {
    for (std::string line; std::getline(std::cin, line);)
      if (line == "close")
        g_idle_add([](gpointer self) -> gboolean {
          static_cast<tessaryn::shell::PresencePrompt*>(self)->close();
          return G_SOURCE_REMOVE;
        }, &prompt);
  }).detach();
  std::thread asking([&] {
    for (int i = 1; i <= rounds; ++i) {
      say("asking " + std::to_string(i));
      say(outcome(presence.confirm()));
    }
    g_idle_add([](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
  gtk_main();
  prompt.close();
  asking.join();
  return 0;
}
