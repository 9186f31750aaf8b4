// The reference the desktop's first screen is measured against: the smallest WebKitGTK program
// that shows a page, as anyone would write it in ten lines. One window of the desktop's size, one
// web view with the engine's defaults, a short page loaded as HTML text; it runs until it is ended.
// bench_first_screen starts it exactly as it starts `tessaryn`. With --unaccelerated it paints the
// way the desktop's window does, without the engine's GL path.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>blank</title></head>"
    "<body><h1>A short page</h1><p>Some text in the default font, drawn by the page engine.</p>"
    "</body></html>";

}  // namespace

int main(int argc, char** argv) {
  const bool unaccelerated = argc > 1 && std::strcmp(argv[1], "--unaccelerated") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 760);
  GtkWidget* view = webkit_web_view_new();
  if (unaccelerated)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
