// A small X client for the screen tests: a window over the whole screen painted in four
// quadrants (red, green / blue, white) that takes the keyboard focus and writes one line per
// input event to standard output:
//   ready                    painted and focused
//   press <keysym> | release <keysym>   (hexadecimal, as the key types with the current state)
//   down <button> | up <button>
// It runs until it is stopped.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

namespace {

unsigned long Colour(Display* display, const char* name) {
  XColor exact{}, screen{};
  XAllocNamedColor(display, DefaultColormap(display, DefaultScreen(display)), name, &screen,
                   &exact);
  return screen.pixel;
}

void Paint(Display* display, Window window, GC gc, int width, int height) {
  const int midX = width / 2, midY = height / 2;
  struct {
    const char* colour;
    int x, y, w, h;
  } const quadrants[] = {
      {"#ff0000", 0, 0, midX, midY},
      {"#00ff00", midX, 0, width - midX, midY},
      {"#0000ff", 0, midY, midX, height - midY},
      {"#ffffff", midX, midY, width - midX, height - midY},
  };
  for (const auto& q : quadrants) {
    XSetForeground(display, gc, Colour(display, q.colour));
    XFillRectangle(display, window, gc, q.x, q.y, static_cast<unsigned>(q.w),
                   static_cast<unsigned>(q.h));
  }
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  // Xlib reads the keyboard map on the first lookup and only then asks for notice of changes to
  // it; a key lent by the injector between the two would stay unknown to this client. Read it
  // now, before the tests send any input.
  XKeysymToKeycode(display, XK_Return);
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                     ButtonReleaseMask | StructureNotifyMask;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWEventMask, &attrs);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XMapRaised(display, window);
  bool ready = false;
  for (;;) {
    XEvent ev;
    XNextEvent(display, &ev);
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count != 0) break;
        Paint(display, window, gc, width, height);
        if (!ready) {
          XSetInputFocus(display, window, RevertToParent, CurrentTime);
          XSync(display, False);
          ready = true;
          std::printf("ready\n");
        }
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress:
      case KeyRelease: {
        char text[16];
        KeySym keysym = NoSymbol;
        XLookupString(&ev.xkey, text, sizeof text, &keysym, nullptr);
        std::printf("%s %lx\n", ev.type == KeyPress ? "press" : "release", keysym);
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        std::printf("%s %u\n", ev.type == ButtonPress ? "down" : "up", ev.xbutton.button);
        break;
      default:
        break;
    }
    std::fflush(stdout);
  }
}
