// Address-bar access through the Linux accessibility bus (AT-SPI). The X window
// is matched to its application by the window's _NET_WM_PID, and to one of the
// application's top-level frames by the ACTIVE state, else by the window title.
// Editable one-line fields (role "entry", or a single-line editable "text")
// stand for the address bar's kind; password fields are never read.
//
// libatspi ends the process when it is used without a bus, so its set-up is
// tried only when a session or accessibility bus is named in the environment
// (no bus is ever launched on our behalf), a failed set-up is undone so that a
// later call can try again, and every call carries a short time-out so that a
// hung application cannot stall the capture tick for long (after one time-out
// the rest of that search gives up at once).
#include "platform/linux/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <atspi/atspi.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/address_bar.h"
#include "platform/slot.h"

namespace velm::platform {
namespace {

// Milliseconds an accessibility call may take, and the longer allowance while
// an application is starting up.
constexpr int kCallTimeoutMs = 1000;
constexpr int kStartupTimeoutMs = 1500;

void drop(GError*& e) {
  if (e) g_error_free(e);
  e = nullptr;
}

struct ObjectRef {
  AtspiAccessible* p = nullptr;
  explicit ObjectRef(AtspiAccessible* a = nullptr) : p(a) {}
  ObjectRef(ObjectRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  ObjectRef& operator=(ObjectRef&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~ObjectRef() {
    if (p) g_object_unref(p);
  }
};

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  bool on = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return on;
}

// Shared by the elements of one search: once a call has run into the time-out
// (a hung application), the rest of that tree fails at once instead of costing
// a time-out per element.
struct SearchState {
  bool stalled = false;
  template <class F>
  auto timed(F f) {
    auto start = std::chrono::steady_clock::now();
    auto out = f();
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kCallTimeoutMs * 9 / 10)) stalled = true;
    return out;
  }
};

class AtspiElement final : public AccessibleElement {
 public:
  AtspiElement(ObjectRef obj, std::shared_ptr<SearchState> state) : obj_(std::move(obj)), state_(std::move(state)) {}

  bool is_edit() override {
    if (state_->stalled) return false;
    GError* e = nullptr;
    AtspiRole role = state_->timed([&] { return atspi_accessible_get_role(obj_.p, &e); });
    if (e) {
      drop(e);
      return false;
    }
    if (role == ATSPI_ROLE_ENTRY) return true;
    if (role == ATSPI_ROLE_TEXT)
      return state_->timed([&] {
        return has_state(obj_.p, ATSPI_STATE_SINGLE_LINE) && has_state(obj_.p, ATSPI_STATE_EDITABLE);
      });
    return false;
  }

  std::optional<std::string> value() override {
    if (state_->stalled) return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(obj_.p);
    if (!text) return std::nullopt;
    GError* e = nullptr;
    std::optional<std::string> out;
    gint count = state_->timed([&] { return atspi_text_get_character_count(text, &e); });
    if (!e && count >= 0 && !state_->stalled) {
      gchar* s = state_->timed([&] { return atspi_text_get_text(text, 0, count, &e); });
      if (!e && s) out = std::string(s);
      g_free(s);
    }
    drop(e);
    g_object_unref(text);
    return out;
  }

  std::vector<std::unique_ptr<AccessibleElement>> children(size_t limit) override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    if (state_->stalled) return out;
    GError* e = nullptr;
    gint n = state_->timed([&] { return atspi_accessible_get_child_count(obj_.p, &e); });
    if (e) {
      drop(e);
      return out;
    }
    for (gint i = 0; i < n && out.size() < limit && !state_->stalled; ++i) {
      AtspiAccessible* child = state_->timed([&] { return atspi_accessible_get_child_at_index(obj_.p, i, &e); });
      if (e || !child) {
        drop(e);
        if (child) g_object_unref(child);
        break;
      }
      out.push_back(std::make_unique<AtspiElement>(ObjectRef(child), state_));
    }
    return out;
  }

 private:
  ObjectRef obj_;
  std::shared_ptr<SearchState> state_;
};

struct WindowFacts {
  uint32_t pid = 0;
  std::string title;
};

std::optional<WindowFacts> read_window_facts(WindowHandle window) {
  WindowFacts facts;
  bool ok = x11::with_query_display([&](Display* dpy) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, Window(window), XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 1)
      facts.pid = uint32_t(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    data = nullptr;
    if (XGetWindowProperty(dpy, Window(window), XInternAtom(dpy, "_NET_WM_NAME", False), 0, 4096, False,
                           XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 8)
      facts.title.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (facts.title.empty()) {
      char* name = nullptr;
      if (XFetchName(dpy, Window(window), &name) && name) facts.title = name;
      if (name) XFree(name);
    }
  });
  if (!ok || facts.pid == 0) return std::nullopt;
  return facts;
}

bool bus_named_in_environment() {
  for (const char* var : {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* v = std::getenv(var);
    if (v && *v) return true;
  }
  return false;
}

class AtspiAccessibility final : public Accessibility {
 public:
  std::unique_ptr<AccessibleElement> window_element(WindowHandle window) override {
    std::lock_guard l(mu_);
    if (!ensure_atspi()) return nullptr;
    auto facts = read_window_facts(window);
    if (!facts) return nullptr;
    ObjectRef desktop(atspi_get_desktop(0));
    if (!desktop.p) return nullptr;
    GError* e = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop.p, &e);
    if (e) {
      drop(e);
      return nullptr;
    }
    for (gint i = 0; i < apps; ++i) {
      ObjectRef app(atspi_accessible_get_child_at_index(desktop.p, i, &e));
      if (e || !app.p) {
        drop(e);
        continue;
      }
      guint pid = atspi_accessible_get_process_id(app.p, &e);
      if (e) {
        drop(e);
        continue;
      }
      if (pid != facts->pid) continue;
      if (auto frame = pick_frame(app.p, facts->title); frame.p)
        return std::make_unique<AtspiElement>(std::move(frame), std::make_shared<SearchState>());
    }
    return nullptr;
  }

 private:
  bool ensure_atspi() {
    if (ready_) return true;
    if (!bus_named_in_environment()) return false;
    int r = atspi_init();
    if (r == 2) {  // no accessibility bus: undo, so that the next call starts over
      atspi_exit();
      return false;
    }
    atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
    ready_ = true;
    return true;
  }

  // The application's frame for the window: the active one, else the one
  // titled like the window, else the first.
  static ObjectRef pick_frame(AtspiAccessible* app, const std::string& title) {
    GError* e = nullptr;
    gint n = atspi_accessible_get_child_count(app, &e);
    if (e) {
      drop(e);
      return ObjectRef();
    }
    ObjectRef first, titled;
    for (gint i = 0; i < n; ++i) {
      ObjectRef frame(atspi_accessible_get_child_at_index(app, i, &e));
      if (e || !frame.p) {
        drop(e);
        continue;
      }
      if (has_state(frame.p, ATSPI_STATE_ACTIVE)) return frame;
      if (!titled.p && !title.empty()) {
        gchar* name = atspi_accessible_get_name(frame.p, &e);
        if (!e && name && title == name) titled = ObjectRef(static_cast<AtspiAccessible*>(g_object_ref(frame.p)));
        g_free(name);
        drop(e);
      }
      if (!first.p) first = std::move(frame);
    }
    return titled.p ? std::move(titled) : std::move(first);
  }

  std::mutex mu_;
  bool ready_ = false;
};

AtspiAccessibility g_real_accessibility;
Slot<Accessibility> g_accessibility(g_real_accessibility);

}  // namespace

Accessibility& accessibility() { return g_accessibility.get(); }
void set_accessibility(Accessibility* a) { g_accessibility.set(a); }

}  // namespace velm::platform
