/* Small X11 helpers for the desktop tests and the benchmark.
 *   x11_tool wm NAME        announces a window manager called NAME (the EWMH check window with
 *                           _NET_WM_NAME) and stays until killed; prints "ready" once announced
 *   x11_tool shot FILE.png  writes the root window as a PNG
 *   x11_tool frame PROGRAM ARGS...
 *                           starts the program and prints the milliseconds until its first
 *                           top-level window is mapped and until that window shows painted
 *                           pixels, then its pid; the program keeps running
 *   x11_tool ping WINDOW SECONDS EVERY_MS
 *                           sends the window's client a _NET_WM_PING every EVERY_MS for SECONDS
 *                           and prints the number of answers, the lost ones and the longest
 *                           round trip in milliseconds: GDK answers a ping from its main loop, so
 *                           the round trip is how long that loop was busy, at the cost of one X
 *                           event to the program (an accessibility query costs it far more) */

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

static Display* open_display(void) {
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "x11_tool: cannot open the display\n");
    exit(2);
  }
  return d;
}

static int announce_wm(const char* name) {
  Display* d = open_display();
  Window root = DefaultRootWindow(d);
  Window check = XCreateSimpleWindow(d, root, -1, -1, 1, 1, 0, 0, 0);
  Atom supporting = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, check, supporting, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&check, 1);
  XChangeProperty(d, check, wm_name, utf8, 8, PropModeReplace, (const unsigned char*)name,
                  (int)strlen(name));
  XChangeProperty(d, root, supporting, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&check, 1);
  XSync(d, False);
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
  return 0;
}

static int shot(const char* path) {
  Display* d = open_display();
  int screen = DefaultScreen(d);
  cairo_surface_t* s = cairo_xlib_surface_create(d, DefaultRootWindow(d), DefaultVisual(d, screen),
                                                 DisplayWidth(d, screen), DisplayHeight(d, screen));
  /* Copy into an image first: cairo reads the window's pixels once, at this point. */
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, DisplayWidth(d, screen),
                                                    DisplayHeight(d, screen));
  cairo_t* cr = cairo_create(img);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_status_t st = cairo_surface_write_to_png(img, path);
  cairo_surface_destroy(img);
  cairo_surface_destroy(s);
  XCloseDisplay(d);
  if (st != CAIRO_STATUS_SUCCESS) {
    fprintf(stderr, "x11_tool: cannot write %s: %s\n", path, cairo_status_to_string(st));
    return 1;
  }
  return 0;
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Whether the window's middle row holds a pixel other than the one at its left end: an unpainted
 * window is one colour (its background or the root's), a drawn one is not, or has the theme's. */
static int painted(Display* d, Window w, unsigned long unpainted) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
  XImage* img = XGetImage(d, w, 0, a.height / 2, (unsigned)a.width, 1, AllPlanes, ZPixmap);
  if (img == NULL) return 0;
  int found = 0;
  for (int x = 0; x < a.width && !found; ++x) found = XGetPixel(img, x, 0) != unpainted;
  XDestroyImage(img);
  return found;
}

static int frame(char** argv) {
  Display* d = open_display();
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
  double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    /* The figures are this tool's standard output; the program's own goes to standard error. */
    dup2(2, 1);
    execv(argv[0], argv);
    perror("x11_tool: exec");
    _exit(127);
  }
  Window mapped = None;
  double map_ms = 0;
  while (mapped == None) {
    if (now_ms() - start > 60000) {
      fprintf(stderr, "x11_tool: no window within 60 s\n");
      kill(pid, SIGTERM);
      return 1;
    }
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify && ev.xmap.event == root && !ev.xmap.override_redirect) {
        mapped = ev.xmap.window;
        map_ms = now_ms() - start;
      }
    }
    if (mapped == None) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(ConnectionNumber(d), &fds);
      struct timeval tv = {0, 100000};
      select(ConnectionNumber(d) + 1, &fds, NULL, NULL, &tv);
    }
  }
  /* Xvfb's root is black: a mapped GTK window without its first frame shows black or nothing. */
  unsigned long black = BlackPixel(d, DefaultScreen(d));
  while (!painted(d, mapped, black)) {
    if (now_ms() - start > 60000) {
      fprintf(stderr, "x11_tool: window never painted\n");
      kill(pid, SIGTERM);
      return 1;
    }
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
  }
  printf("map_ms %.1f\nframe_ms %.1f\npid %d\n", map_ms, now_ms() - start, (int)pid);
  return 0;
}

// Waits until `until_ms` for the answer to the ping stamped `stamp`; true when it came.
static int ping_answer(Display* d, Atom ping_atom, long stamp, double until_ms) {
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && (Atom)e.xclient.data.l[0] == ping_atom &&
          e.xclient.data.l[1] == stamp) {
        return 1;
      }
    }
    double left = until_ms - now_ms();
    if (left <= 0) return 0;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(d), &fds);
    struct timeval tv = {(time_t)(left / 1000), (suseconds_t)((long)left % 1000 * 1000)};
    select(ConnectionNumber(d) + 1, &fds, NULL, NULL, &tv);
  }
}

static int ping(Window w, double seconds, int every_ms) {
  Display* d = open_display();
  Window root = DefaultRootWindow(d);
  // The answer goes to the root window with the substructure masks: selecting one of them there
  // receives it, whether or not a window manager holds the other.
  XSelectInput(d, root, SubstructureNotifyMask);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom ping_atom = XInternAtom(d, "_NET_WM_PING", False);
  const double end = now_ms() + seconds * 1000.0;
  double longest = 0;
  int answered = 0, lost = 0;
  long stamp = 1;
  while (now_ms() < end) {
    const double sent = now_ms();
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)ping_atom;
    e.xclient.data.l[1] = stamp;
    e.xclient.data.l[2] = (long)w;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    // A lost answer counts as a stall of the whole wait (at most 10 s).
    if (ping_answer(d, ping_atom, stamp, sent + 10000.0)) {
      answered++;
    } else {
      lost++;
    }
    const double took = now_ms() - sent;
    if (took > longest) longest = took;
    stamp++;
    const double next = sent + every_ms;
    while (now_ms() < next) {
      const double left_ms = next - now_ms();
      const long left_ns = (long)(left_ms * 1e6);
      struct timespec ts = {(time_t)(left_ns / 1000000000L), left_ns % 1000000000L};
      nanosleep(&ts, NULL);
    }
  }
  printf("answered %d\nlost %d\nlongest_ms %.1f\n", answered, lost, longest);
  XCloseDisplay(d);
  return lost > 0 && answered == 0 ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "wm") == 0) return announce_wm(argv[2]);
  if (argc == 3 && strcmp(argv[1], "shot") == 0) return shot(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "frame") == 0) return frame(argv + 2);
  if (argc == 5 && strcmp(argv[1], "ping") == 0) {
    return ping((Window)strtoul(argv[2], NULL, 0), atof(argv[3]), atoi(argv[4]));
  }
  fprintf(stderr, "usage: x11_tool wm NAME | shot FILE.png | frame PROGRAM ARGS... | "
                  "ping WINDOW SECONDS EVERY_MS\n");
  return 2;
}
