/* Asks an X11 window to close the way a window manager's close button does: a WM_DELETE_WINDOW
   client message. The GUI smoke test needs it because Xvfb runs without a window manager and
   xdotool can only destroy windows.
     tessaryn-x11-close WINDOW_ID */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: tessaryn-x11-close WINDOW_ID\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fputs("tessaryn-x11-close: cannot open the display\n", stderr);
    return 1;
  }
  Window window = (Window)strtoul(argv[1], NULL, 0);
  XEvent event = {0};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return sent ? 0 : 1;
}
