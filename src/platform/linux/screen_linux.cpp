// Monitors and their pixels from the X server. The monitor list comes from
// RandR's monitor objects (one per active output, or the whole screen when the
// server lacks RandR 1.5); pixels are read from the root window over the monitor's
// rectangle through shared memory when the server allows it, else XGetImage.
// The pixel layout is taken from the image's channel masks and byte order, never
// assumed (Xvfb hands out B,G,R,X in memory). X errors on our private connection
// never end the process (the shared connection set-up makes failed requests
// return their error status), and a lost connection is reopened on the next call.
#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
// Xlib defines Status as a macro for int; the project's Status type is needed below.
#undef Status

#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/screen.h"
#include "platform/slot.h"

namespace velm::platform {
namespace {

struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  unsigned long max = 0;
  uint8_t scale(unsigned long pixel) const {
    unsigned long v = (pixel & mask) >> shift;
    if (max == 255) return uint8_t(v);
    return max ? uint8_t((v * 255 + max / 2) / max) : 0;
  }
};

Channel channel_of(unsigned long mask) {
  Channel c;
  c.mask = mask;
  if (!mask) return c;
  c.shift = std::countr_zero(mask);
  c.max = mask >> c.shift;
  return c;
}

// Reads one pixel value of `bytes` bytes in the image's byte order.
inline unsigned long load_pixel(const uint8_t* p, int bytes, bool lsb_first) {
  unsigned long v = 0;
  if (lsb_first) {
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  } else {
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  }
  return v;
}

Result<RgbaImage> to_rgba(const XImage* img, const Visual* visual) {
  unsigned long rm = img->red_mask ? img->red_mask : visual->red_mask;
  unsigned long gm = img->green_mask ? img->green_mask : visual->green_mask;
  unsigned long bm = img->blue_mask ? img->blue_mask : visual->blue_mask;
  if (!rm || !gm || !bm) return make_error("screen: the display's visual has no colour masks");
  const int bpp = img->bits_per_pixel;
  if (img->format != ZPixmap || (bpp != 16 && bpp != 24 && bpp != 32))
    return make_error("screen: unsupported pixel format of " + std::to_string(bpp) + " bits");
  const Channel r = channel_of(rm), g = channel_of(gm), b = channel_of(bm);
  const int bytes = bpp / 8;
  const bool lsb = img->byte_order == LSBFirst;
  RgbaImage out;
  out.width = uint32_t(img->width);
  out.height = uint32_t(img->height);
  out.rgba.resize(size_t(out.width) * out.height * 4);
  uint8_t* dst = out.rgba.data();
  const bool fast = bytes == 4 && lsb && r.max == 255 && g.max == 255 && b.max == 255;
  for (int y = 0; y < img->height; ++y) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(img->data) + size_t(y) * img->bytes_per_line;
    if (fast) {
      for (int x = 0; x < img->width; ++x, src += 4, dst += 4) {
        uint32_t v;
        std::memcpy(&v, src, 4);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
        dst[0] = uint8_t(v >> r.shift);
        dst[1] = uint8_t(v >> g.shift);
        dst[2] = uint8_t(v >> b.shift);
        dst[3] = 255;
      }
    } else {
      for (int x = 0; x < img->width; ++x, src += bytes, dst += 4) {
        unsigned long v = load_pixel(src, bytes, lsb);
        dst[0] = r.scale(v);
        dst[1] = g.scale(v);
        dst[2] = b.scale(v);
        dst[3] = 255;
      }
    }
  }
  return out;
}

class XScreen final : public Screen {
 public:

  Result<std::vector<Monitor>> list_monitors() override {
    std::lock_guard l(mu_);
    return with_display<std::vector<Monitor>>([&] { return read_monitors(); });
  }

  Result<RgbaImage> capture_monitor(const Monitor& wanted) override {
    std::lock_guard l(mu_);
    return with_display<RgbaImage>([&] { return capture_locked(wanted); });
  }

 private:
  // Runs `f` on the connection; when the connection turns out to be dead (the
  // server was restarted under the same name), once more on a fresh one.
  template <class T, class F>
  Result<T> with_display(F f) {
    for (int attempt = 0;; ++attempt) {
      if (auto st = ensure_display(); !st) return make_error(st.error());
      Result<T> out = f();
      if (!lost()) return out;
      close_display();
      if (attempt == 1) return out;
    }
  }

  Status ensure_display() {
    const char* env = std::getenv("DISPLAY");
    std::string name = env ? env : "";
    if (dpy_ && name != display_name_) close_display();
    if (dpy_) return {};
    conn_ = x11::Connection::open();
    if (!conn_) return make_error("screen: cannot open display \"" + name + "\"");
    dpy_ = conn_->display();
    display_name_ = name;
    int event_base, error_base, major = 0, minor = 0;
    randr_ = XRRQueryExtension(dpy_, &event_base, &error_base) && XRRQueryVersion(dpy_, &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 5));
    Bool pixmaps;
    shm_ = XShmQueryVersion(dpy_, &major, &minor, &pixmaps);
    return {};
  }

  void close_display() {
    conn_.reset();
    dpy_ = nullptr;
  }

  bool lost() const { return conn_ && conn_->broken(); }

  Result<std::vector<Monitor>> read_monitors() {
    Window root = DefaultRootWindow(dpy_);
    std::vector<Monitor> out;
    if (randr_) {
      int n = 0;
      XRRMonitorInfo* mons = XRRGetMonitors(dpy_, root, True, &n);
      if (lost()) {
        if (mons) XRRFreeMonitors(mons);
        return make_error("screen: connection to the display was lost");
      }
      for (int i = 0; mons && i < n; ++i) {
        Monitor m;
        if (mons[i].name != None) {
          if (char* s = XGetAtomName(dpy_, mons[i].name)) {
            m.name = s;
            XFree(s);
          }
        }
        m.x = mons[i].x;
        m.y = mons[i].y;
        m.width = mons[i].width > 0 ? uint32_t(mons[i].width) : 0;
        m.height = mons[i].height > 0 ? uint32_t(mons[i].height) : 0;
        out.push_back(std::move(m));
      }
      if (mons) XRRFreeMonitors(mons);
      if (lost()) return make_error("screen: connection to the display was lost");
    }
    if (!randr_) {
      // A server without RandR monitor objects: the whole screen is the one
      // monitor. (With RandR, an empty list means no output is showing anything.)
      int s = DefaultScreen(dpy_);
      out.push_back(Monitor{"screen", 0, 0, uint32_t(DisplayWidth(dpy_, s)), uint32_t(DisplayHeight(dpy_, s))});
    }
    return out;
  }

  Result<RgbaImage> capture_locked(const Monitor& wanted) {
    // The monitor is looked up again so that one that went away since the list
    // was read fails here instead of capturing whatever now lies in its place.
    auto current = read_monitors();
    if (!current) return make_error(current.error());
    const Monitor* found = nullptr;
    for (auto& m : *current) {
      bool same = wanted.name.empty() ? (m.x == wanted.x && m.y == wanted.y && m.width == wanted.width &&
                                         m.height == wanted.height)
                                      : m.name == wanted.name;
      if (same) {
        found = &m;
        break;
      }
    }
    if (!found) return make_error("screen: monitor \"" + wanted.name + "\" is gone");
    const int s = DefaultScreen(dpy_);
    // Clip to the root window: reading outside it is an error on the server.
    int x0 = std::max(found->x, 0), y0 = std::max(found->y, 0);
    int x1 = std::min<int64_t>(int64_t(found->x) + found->width, DisplayWidth(dpy_, s));
    int y1 = std::min<int64_t>(int64_t(found->y) + found->height, DisplayHeight(dpy_, s));
    if (x1 <= x0 || y1 <= y0) return make_error("screen: monitor \"" + wanted.name + "\" has no visible area");
    const unsigned w = unsigned(x1 - x0), h = unsigned(y1 - y0);
    Visual* visual = DefaultVisual(dpy_, s);
    if (visual->c_class != TrueColor && visual->c_class != DirectColor)
      return make_error("screen: unsupported visual class");
    if (shm_) {
      if (auto img = capture_shm(x0, y0, w, h, visual); img) return img;
      shm_ = false;  // this server does not share memory with us: use plain reads from now on
      if (lost()) return make_error("screen: connection to the display was lost");
    }
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x0, y0, w, h, AllPlanes, ZPixmap);
    if (lost() || !img) {
      if (img) XDestroyImage(img);
      return make_error("screen: cannot read the pixels of monitor \"" + wanted.name + "\"");
    }
    auto out = to_rgba(img, visual);
    XDestroyImage(img);
    return out;
  }

  Result<RgbaImage> capture_shm(int x, int y, unsigned w, unsigned h, Visual* visual) {
    const int s = DefaultScreen(dpy_);
    XShmSegmentInfo info{};
    info.shmid = -1;
    XImage* img = XShmCreateImage(dpy_, visual, unsigned(DefaultDepth(dpy_, s)), ZPixmap, nullptr, &info, w, h);
    if (!img) return make_error("shm: cannot create image");
    bool attached = false;
    auto cleanup = [&] {
      if (attached) {
        XShmDetach(dpy_, &info);
        XSync(dpy_, False);
      }
      if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
      if (info.shmid >= 0) shmctl(info.shmid, IPC_RMID, nullptr);
      img->data = nullptr;
      XDestroyImage(img);
    };
    info.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
    if (info.shmid < 0) {
      cleanup();
      return make_error("shm: cannot allocate");
    }
    info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    if (info.shmaddr == reinterpret_cast<char*>(-1)) {
      info.shmaddr = nullptr;
      cleanup();
      return make_error("shm: cannot attach");
    }
    // One populate call instead of a page fault per page of the fresh segment
    // (costly in virtual machines); ignored where the kernel lacks it.
#ifdef MADV_POPULATE_WRITE
    madvise(info.shmaddr, size_t(img->bytes_per_line) * img->height, MADV_POPULATE_WRITE);
#endif
    info.readOnly = False;
    // A server that cannot reach the segment answers the attach with an error,
    // which the shared error handler swallows; the read below then fails.
    attached = XShmAttach(dpy_, &info);
    XSync(dpy_, False);
    if (lost() || !attached) {
      cleanup();
      return make_error("shm: the server cannot attach");
    }
    // Marked for removal now: the segment disappears with its last user even
    // if this process dies before the cleanup.
    shmctl(info.shmid, IPC_RMID, nullptr);
    info.shmid = -1;
    Bool got = XShmGetImage(dpy_, DefaultRootWindow(dpy_), img, x, y, AllPlanes);
    if (lost() || !got) {
      cleanup();
      return make_error("shm: cannot read pixels");
    }
    auto out = to_rgba(img, visual);
    cleanup();
    return out;
  }

  std::mutex mu_;
  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_ = nullptr;
  std::string display_name_;
  bool randr_ = false;
  bool shm_ = false;
};

XScreen g_real_screen;
Slot<Screen> g_screen(g_real_screen);

}  // namespace

Screen& screen() { return g_screen.get(); }
void set_screen(Screen* s) { g_screen.set(s); }

}  // namespace velm::platform
