/* An owner of the CLIPBOARD selection that never answers: it takes the
 * selection, offers nothing and ignores every request for it, as a program
 * that hangs does. Prints "ready" once it owns the selection and "lost"
 * when another client takes it. */
#include <X11/Xlib.h>
#include <stdio.h>

int main(void) {
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "silent_owner: no display\n");
    return 1;
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) {
    fprintf(stderr, "silent_owner: the selection was not taken\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear) {
      printf("lost\n");
      fflush(stdout);
    }
  }
}
