/* Asks a window's client whether it has caught up with its events: a
 * _NET_WM_PING, which the client answers (to the root window) when it
 * reads it, after every event the server sent it before.
 * usage: wm_ping <window id> [quiet ms]
 * With a quiet time it waits that long after the answer and pings again, so
 * that work a client does once its events have paused for less than that
 * (GTK's configure handling) is done too. Exits 1 when an answer takes more
 * than ten seconds. */
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static int ping(Display* display, Window window, long stamp) {
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom net_wm_ping = XInternAtom(display, "_NET_WM_PING", False);
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)net_wm_ping;
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = (long)window;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  const long deadline = now_ms() + 10000;
  for (;;) {
    while (XPending(display)) {
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == protocols &&
          (Atom)event.xclient.data.l[0] == net_wm_ping && event.xclient.data.l[1] == stamp &&
          (Window)event.xclient.data.l[2] == window) {
        return 0;
      }
    }
    const long left = deadline - now_ms();
    if (left <= 0) return 1;
    struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, (int)left);
  }
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s <window id> [quiet ms]\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  Window window = (Window)strtoul(argv[1], NULL, 0);
  const long quiet = argc == 3 ? strtol(argv[2], NULL, 10) : 0;
  // The answer goes to the root window's substructure listeners.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  const long stamp = (long)getpid() << 8;
  int failed = ping(display, window, stamp);
  if (!failed && quiet > 0) {
    struct timespec pause = {quiet / 1000, (quiet % 1000) * 1000000L};
    nanosleep(&pause, NULL);
    failed = ping(display, window, stamp + 1);
  }
  if (failed) fprintf(stderr, "wm_ping: window %s did not answer\n", argv[1]);
  XCloseDisplay(display);
  return failed;
}
