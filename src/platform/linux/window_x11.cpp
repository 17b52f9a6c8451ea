// The foreground window from the window manager's EWMH hints: the active window
// (_NET_ACTIVE_WINDOW on the root), its title (_NET_WM_NAME, else the older
// WM_NAME that e.g. xterm sets) and its process (_NET_WM_PID, then /proc).
//
// The application name is the executable's file name without a trailing
// alphabetic extension ("python3.11" stays whole): that is what the process list
// and the jiggler scan also show. When the process cannot be read (it ended, it
// belongs to another user, or the client runs on another host) the WM_CLASS
// class name stands in. Every text is made valid UTF-8, because it ends up as a
// JSON key of the usage totals.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro; the project's Status is a type

#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "platform/linux/x11_connection.h"
#include "platform/processes.h"
#include "platform/slot.h"
#include "platform/window.h"

namespace velm::platform {
namespace {

constexpr size_t kMaxTitleUtf16 = 254;

// Replaces every byte that does not start a valid UTF-8 sequence with U+FFFD.
std::string valid_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    uint32_t cp = 0;
    if (ok) {
      cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < len && ok; ++k) {
        unsigned char cc = static_cast<unsigned char>(in[i + k]);
        ok = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Overlong forms, surrogates and values above U+10FFFF are not text.
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Cuts valid UTF-8 after at most `max_units` UTF-16 code units.
std::string truncate_utf16(const std::string& s, size_t max_units) {
  size_t units = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    size_t u = len == 4 ? 2 : 1;
    if (units + u > max_units) break;
    units += u;
    i += len;
  }
  return s.substr(0, i);
}

std::string latin1_to_utf8(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i]);
    } else {
      out += static_cast<char>(0xC0 | (p[i] >> 6));
      out += static_cast<char>(0x80 | (p[i] & 0x3F));
    }
  }
  return out;
}

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Property() {
    if (data) XFree(data);
  }
};

bool get_property(Display* dpy, Window w, Atom name, Atom type, Property& p, long max_len = 1 << 16) {
  unsigned long after = 0;
  if (XGetWindowProperty(dpy, w, name, 0, max_len, False, type, &p.type, &p.format, &p.count, &after, &p.data) !=
      Success)
    return false;
  return p.data != nullptr && p.type != None;
}

Window active_window(Display* dpy) {
  Property p;
  Atom net_active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  if (!get_property(dpy, DefaultRootWindow(dpy), net_active, XA_WINDOW, p, 1)) return 0;
  if (p.format != 32 || p.count < 1) return 0;
  return static_cast<Window>(reinterpret_cast<unsigned long*>(p.data)[0]);
}

std::string window_title(Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  {
    Property p;
    if (get_property(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, p) && p.format == 8 && p.count > 0)
      return std::string(reinterpret_cast<char*>(p.data), p.count);
  }
  Property p;
  if (!get_property(dpy, w, XA_WM_NAME, AnyPropertyType, p) || p.format != 8) return "";
  if (p.type == XA_STRING) return latin1_to_utf8(p.data, p.count);
  if (p.type == utf8) return std::string(reinterpret_cast<char*>(p.data), p.count);
  // COMPOUND_TEXT and other encodings: let Xlib convert.
  XTextProperty tp{p.data, p.type, p.format, p.count};
  char** list = nullptr;
  int n = 0;
  std::string out;
  if (Xutf8TextPropertyToTextList(dpy, &tp, &list, &n) >= Success && list) {
    for (int i = 0; i < n; ++i) out += list[i];
    XFreeStringList(list);
  }
  return out;
}

std::string window_class(Display* dpy, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(dpy, w, &hint)) return "";
  std::string cls = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return cls;
}

uint32_t window_pid(Display* dpy, Window w) {
  Property p;
  if (!get_property(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, p, 1)) return 0;
  if (p.format != 32 || p.count < 1) return 0;
  return static_cast<uint32_t>(reinterpret_cast<unsigned long*>(p.data)[0]);
}

std::string app_name_from_path(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
    bool alpha = true;
    for (size_t i = dot + 1; i < name.size(); ++i)
      if (!std::isalpha(static_cast<unsigned char>(name[i]))) alpha = false;
    if (alpha) name.resize(dot);
  }
  return name;
}

class X11ForegroundWindow final : public ForegroundWindow {
 public:
  Result<ForegroundWindowInfo> foreground_window_info() override {
    std::optional<ForegroundWindowInfo> info;
    std::string class_name;
    bool ok = x11::with_query_display([&](Display* dpy) {
      Window w = active_window(dpy);
      if (w == 0) return;
      ForegroundWindowInfo i;
      i.title = window_title(dpy, w);
      i.process_id = window_pid(dpy, w);
      class_name = window_class(dpy, w);
      info = std::move(i);
    });
    if (!ok) return make_error("no X display");
    if (!info) return make_error("no foreground window");
    // /proc is read outside the display lock.
    if (info->process_id != 0) {
      if (auto path = processes().process_path(info->process_id)) info->process_path = *path;
    }
    info->app_name = info->process_path.empty() ? class_name : app_name_from_path(info->process_path);
    info->app_name = valid_utf8(info->app_name);
    info->title = truncate_utf16(valid_utf8(info->title), kMaxTitleUtf16);
    info->process_path = valid_utf8(info->process_path);
    return *info;
  }

  WindowHandle foreground_window_handle() override {
    WindowHandle h = 0;
    x11::with_query_display([&](Display* dpy) { h = active_window(dpy); });
    return h;
  }
};

X11ForegroundWindow g_real_window;
Slot<ForegroundWindow> g_window(g_real_window);

}  // namespace

ForegroundWindow& foreground_window() { return g_window.get(); }
void set_foreground_window(ForegroundWindow* w) { g_window.set(w); }

}  // namespace velm::platform
