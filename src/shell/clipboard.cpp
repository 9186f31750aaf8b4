#include "shell/clipboard.hpp"

#include <memory>

#include "common/secret.hpp"

namespace tessaryn::shell {

namespace {

// The info of the hint among the targets; text targets carry 0.
constexpr guint kHintInfo = 1;

GtkTargetList* copy_targets() {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordManagerHintTarget.data()), 0, kHintInfo);
  return list;
}

void provide(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* text = static_cast<const SecretString*>(data);
  if (info == kHintInfo) {
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(kPasswordManagerHintSecret.data()),
                           static_cast<gint>(kPasswordManagerHintSecret.size()));
    return;
  }
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void release(GtkClipboard*, gpointer data) { delete static_cast<SecretString*>(data); }

}  // namespace

std::vector<std::string> clipboard_copy_target_names() {
  GtkTargetList* list = copy_targets();
  gint count = 0;
  GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
  std::vector<std::string> names;
  for (gint i = 0; i < count; ++i) names.emplace_back(entries[i].target);
  gtk_target_table_free(entries, count);
  gtk_target_list_unref(list);
  return names;
}

void copy_to_clipboard(GtkClipboard* clipboard, std::string_view text) {
  GtkTargetList* list = copy_targets();
  gint count = 0;
  GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
  auto owned = std::make_unique<SecretString>(text);
  // On success the clipboard owns the copy and frees it through `release`; on failure it is ours.
  if (gtk_clipboard_set_with_data(clipboard, entries, static_cast<guint>(count), &provide, &release, owned.get()))
    (void)owned.release();
  // Unlike gtk_clipboard_set_text, no gtk_clipboard_set_can_store: the copy is not handed to a
  // clipboard manager to keep after the program ends, where nothing would clear it.
  gtk_target_table_free(entries, count);
  gtk_target_list_unref(list);
}

}  // namespace tessaryn::shell
