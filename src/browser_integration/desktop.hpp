#pragma once
// What the bridge reaches of the desktop without knowing the shell: bringing the window up and the
// clipboard's text. The desktop fills these on its main thread; the test host with its fakes.
#include <functional>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace tessaryn::browser_integration {

struct BridgeDesktop {
  // Posted to the window's thread; returns at once and reports nothing.
  std::function<void()> show_main_window;
  // The clipboard's current text; fails when it holds none or cannot be read.
  std::function<Result<SecretString>()> read_clipboard_text;
  std::function<Status(std::string_view text)> write_clipboard_text;
};

}  // namespace tessaryn::browser_integration
