#pragma once
// Copies to the desktop clipboard. Every copy is offered as text and marked as a secret with the
// target "x-kde-passwordManagerHint" holding "secret", which clipboard managers (Klipper, GPaste,
// CopyQ and others) take as "keep this out of the history": a copied password is then gone from
// the desktop once the program clears or replaces it.
#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::shell {

inline constexpr std::string_view kPasswordManagerHintTarget = "x-kde-passwordManagerHint";
inline constexpr std::string_view kPasswordManagerHintSecret = "secret";

// The targets a copy offers, in order: the toolkit's text targets, then the hint.
std::vector<std::string> clipboard_copy_target_names();

// Owns the clipboard with a copy of `text` in a wiping buffer (wiped when the clipboard is taken
// by another owner or cleared). Main thread only.
void copy_to_clipboard(GtkClipboard* clipboard, std::string_view text);

}  // namespace tessaryn::shell
