#include "x11_grabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // XESetError; defines min and max as macros
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on
#undef min
#undef max

namespace zarvo_platform::screen_capture::screen_capture_kit::x11 {
namespace {

// Xlib reports protocol errors and a lost connection through process-wide
// handlers whose defaults end the process. Connections opened here are
// registered; their protocol errors are caught by a per-connection hook and
// their connection loss by a process-wide handler that passes every other
// connection on to the handler that was installed before.
struct Flags {
  std::atomic<bool> error{false};
  std::atomic<bool> lost{false};
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<Display*, Flags*> displays;
  XIOErrorHandler previous = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: handlers may run during exit
  return *r;
}

// libXext keeps each extension's book of displays in a global that it makes
// on first use and frees with the last display, unlocked: two threads that
// open or close connections with MIT-SHM at once can make it twice or free
// it twice. Opening a connection, the first extension query on it and
// closing it take this lock (never held while Xlib calls a handler of ours
// that locks it).
std::mutex& connection_setup() {
  static auto* m = new std::mutex;  // never destroyed: a capture thread may close late
  return *m;
}

Flags* flags_of(Display* d) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.displays.find(d);
  return it == r.displays.end() ? nullptr : it->second;
}

int on_io_error(Display* d) {
  if (Flags* f = flags_of(d)) {
    f->lost = true;
    return 0;  // then on_io_exit runs, which returns too: Xlib calls on this connection fail from now on
  }
  XIOErrorHandler previous = nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    previous = r.previous;
  }
  return previous ? previous(d) : 0;
}

void on_io_exit(Display*, void* user) { static_cast<Flags*>(user)->lost = true; }

int on_protocol_error(Display* d, xError*, XExtCodes*, int* ret) {
  Flags* f = flags_of(d);
  if (!f) return 0;  // not ours: let Xlib go on as usual
  f->error = true;
  *ret = 0;
  return 1;
}

Display* open_registered(const char* name, Flags* flags) {
  static std::once_flag once;
  std::call_once(once, [] {
    XIOErrorHandler prev = XSetIOErrorHandler(on_io_error);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.previous = prev;
  });
  std::lock_guard setup(connection_setup());
  Display* d = XOpenDisplay(name);
  if (!d) return nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.displays[d] = flags;
  }
  XSetIOErrorExitHandler(d, on_io_exit, flags);
  if (XExtCodes* codes = XAddExtension(d)) XESetError(d, codes->extension, on_protocol_error);
  return d;
}

// Closes while still registered: closing a lost connection reports the loss
// once more. A connection opened meanwhile at the same address has its own
// flags and stays registered.
void close_registered(Display* d, Flags* flags) {
  {
    std::lock_guard setup(connection_setup());
    XCloseDisplay(d);
  }
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.displays.find(d); it != r.displays.end() && it->second == flags) r.displays.erase(it);
}

}  // namespace

std::vector<ScreenInfo> list_screens() {
  Flags flags;
  Display* d = open_registered(nullptr, &flags);
  if (!d) return {};
  std::vector<ScreenInfo> screens;
  const std::string name = DisplayString(d);
  for (int i = 0; i < ScreenCount(d); ++i) {
    screens.push_back(ScreenInfo{name, i, DisplayWidth(d, i), DisplayHeight(d, i)});
  }
  close_registered(d, &flags);
  if (flags.lost) return {};
  return screens;
}

struct Grabber::State {
  Flags flags;
  Display* display = nullptr;
  Window root = 0;
  int width = 0;
  int height = 0;
  XImage* image = nullptr;  // the shared-memory image, or the last XGetImage result
  XShmSegmentInfo shm{};
  bool shm_attached = false;

  ~State() {
    if (display) {
      if (shm_attached && !flags.lost) XShmDetach(display, &shm);
      if (image) {
        if (shm_attached) image->data = nullptr;  // the segment is not Xlib's to free
        XDestroyImage(image);
      }
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    if (display) close_registered(display, &flags);
  }

  bool failed() { return flags.error.exchange(false) || flags.lost; }

  bool try_shm() {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    {
      std::lock_guard setup(connection_setup());
      if (!XShmQueryVersion(display, &major, &minor, &pixmaps)) return false;
    }
    const int screen = DefaultScreen(display);
    XImage* img = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                  ZPixmap, nullptr, &shm, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!img) return false;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(height),
                       IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(img);
      return false;
    }
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm.shmid, IPC_RMID, nullptr);
      shm.shmaddr = nullptr;
      XDestroyImage(img);
      return false;
    }
    img->data = shm.shmaddr;
    shm.readOnly = False;
    const bool attached = XShmAttach(display, &shm) != 0;
    XSync(display, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (!attached || failed()) {
      img->data = nullptr;
      XDestroyImage(img);
      shmdt(shm.shmaddr);
      shm.shmaddr = nullptr;
      return false;
    }
    shm_attached = true;
    image = img;
    return true;
  }
};

Grabber::Grabber(std::unique_ptr<State> s) : s_(std::move(s)) {}
Grabber::~Grabber() = default;

std::expected<std::unique_ptr<Grabber>, std::string> Grabber::open(const std::string& display, int screen,
                                                                   bool allow_shm) {
  auto s = std::make_unique<State>();
  s->display = open_registered(display.c_str(), &s->flags);
  if (!s->display) return std::unexpected("The X display " + display + " cannot be reached.");
  if (screen < 0 || screen >= ScreenCount(s->display)) {
    return std::unexpected("The X display " + display + " has no screen " + std::to_string(screen) + ".");
  }
  s->root = RootWindow(s->display, screen);
  s->width = DisplayWidth(s->display, screen);
  s->height = DisplayHeight(s->display, screen);
  if (screen != DefaultScreen(s->display)) allow_shm = false;  // the shared image is made for the default visual
  if (allow_shm) s->try_shm();
  std::unique_ptr<Grabber> g(new Grabber(std::move(s)));
  if (!g->grab()) return std::unexpected("The screen of the X display " + display + " cannot be read.");
  const XImage* img = g->s_->image;
  if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst || img->red_mask != 0xff0000 ||
      img->green_mask != 0xff00 || img->blue_mask != 0xff) {
    return std::unexpected("The pixel format of the X display " + display + " is not supported.");
  }
  return g;
}

bool Grabber::grab() {
  State& s = *s_;
  if (s.flags.lost) return false;
  if (s.shm_attached) {
    const bool ok = XShmGetImage(s.display, s.root, s.image, 0, 0, AllPlanes) != 0;
    return !s.failed() && ok;
  }
  XImage* img = XGetImage(s.display, s.root, 0, 0, static_cast<unsigned>(s.width), static_cast<unsigned>(s.height),
                          AllPlanes, ZPixmap);
  if (s.failed() || !img) {
    if (img) XDestroyImage(img);
    return false;
  }
  if (s.image) XDestroyImage(s.image);
  s.image = img;
  return true;
}

bool Grabber::lost() const { return s_->flags.lost; }
const std::uint8_t* Grabber::pixels() const { return reinterpret_cast<const std::uint8_t*>(s_->image->data); }
std::size_t Grabber::stride() const { return static_cast<std::size_t>(s_->image->bytes_per_line); }
int Grabber::width() const { return s_->width; }
int Grabber::height() const { return s_->height; }
bool Grabber::uses_shm() const { return s_->shm_attached; }

}  // namespace zarvo_platform::screen_capture::screen_capture_kit::x11
