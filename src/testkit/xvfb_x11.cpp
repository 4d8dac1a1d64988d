// The X client half of Xvfb::CloseWindow. Xlib's header defines Status and
// Bool as macros, so this file includes none of the program's headers.
// libX11 is opened here only, so that test binaries that never close a
// window do not load it.
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <string>

namespace pelmar::testkit::internal {

std::string SendDeleteWindow(const std::string& display, unsigned long window) {
  void* x = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x) return "libX11.so.6 is missing (libx11-6)";
  auto open = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x, "XOpenDisplay"));
  auto atom = reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(::dlsym(x, "XInternAtom"));
  auto send = reinterpret_cast<Status (*)(Display*, Window, Bool, long, XEvent*)>(::dlsym(x, "XSendEvent"));
  auto sync = reinterpret_cast<int (*)(Display*, Bool)>(::dlsym(x, "XSync"));
  auto close = reinterpret_cast<int (*)(Display*)>(::dlsym(x, "XCloseDisplay"));
  if (!open || !atom || !send || !sync || !close) return "libX11.so.6 lacks a function";
  Display* d = open(display.c_str());
  if (!d) return "cannot open display " + display;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = atom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(atom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status sent = send(d, window, False, NoEventMask, &ev);
  sync(d, False);
  close(d);
  return sent ? "" : "XSendEvent failed for window " + std::to_string(window);
}

}  // namespace pelmar::testkit::internal
