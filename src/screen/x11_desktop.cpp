// The X11 back end: capture through MIT-SHM (XGetImage where the server refuses shared memory,
// as a remote display does) and input through XTest. The capturer and the injector each hold
// their own connection, so the frame loop and the reader task never share one.

// clang-format off: our headers come before Xlib's, whose macros (Status, Bool, None …)
// would rewrite them.
#include "screen/desktop.hpp"
// clang-format on

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarveloquin::screen {

namespace {

// Xlib's default handler ends the process on any protocol error. Ours notes the last error of
// the calling thread (XSync runs the handler on the thread that waits), so a refused shared
// memory segment or a keycode that vanished is a failed step, not an exit.
thread_local int lastXError = 0;
thread_local char lastXErrorText[128];

int NoteXError(Display* display, XErrorEvent* event) {
  lastXError = event->error_code;
  XGetErrorText(display, event->error_code, lastXErrorText, sizeof lastXErrorText);
  return 0;
}

void InstallErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(NoteXError); });
}

Display* OpenDisplay() {
  InstallErrorHandler();
  return XOpenDisplay(nullptr);
}

// The root window's current size (it can change while the helper runs).
bool RootSize(Display* display, int& width, int& height) {
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(display, DefaultRootWindow(display), &attrs) == 0) return false;
  width = attrs.width;
  height = attrs.height;
  return true;
}

int MaskShift(unsigned long mask) {  // NOLINT(google-runtime-int): Xlib's type
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    shift++;
  }
  return shift;
}

// The image's pixels as RGBA with alpha 255.
Picture ToPicture(XImage* image, int width, int height) {
  Picture p = Picture::Sized(width, height);
  const bool plain32 = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                       image->green_mask == 0xff00 && image->blue_mask == 0xff;
  for (int y = 0; y < height; y++) {
    std::uint8_t* dst = p.pix.data() + static_cast<std::size_t>(y) * p.stride;
    if (plain32) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(image->data) +
                        static_cast<std::size_t>(y) * image->bytes_per_line;
      const bool lsb = image->byte_order == LSBFirst;
      for (int x = 0; x < width; x++, src += 4, dst += 4) {
        dst[0] = lsb ? src[2] : src[1];
        dst[1] = lsb ? src[1] : src[2];
        dst[2] = lsb ? src[0] : src[3];
        dst[3] = 255;
      }
      continue;
    }
    // Other depths go pixel by pixel through the visual's masks, scaled to 8 bits.
    const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
    for (int x = 0; x < width; x++, dst += 4) {
      const unsigned long pixel = XGetPixel(image, x, y);
      for (int c = 0; c < 3; c++) {
        const unsigned long mask = masks[c];
        if (mask == 0) {
          dst[c] = 0;
          continue;
        }
        const unsigned long max = mask >> MaskShift(mask);
        dst[c] = static_cast<std::uint8_t>(((pixel & mask) >> MaskShift(mask)) * 255 / max);
      }
      dst[3] = 255;
    }
  }
  return p;
}

class X11Capturer final : public Capturer {
 public:
  explicit X11Capturer(Display* display) : display_(display) {
    // Asked by name first: Xlib complains on standard error when an XShm call meets a server
    // without the extension.
    int opcode = 0, event = 0, error = 0;
    useShm_ = XQueryExtension(display_, "MIT-SHM", &opcode, &event, &error) == True &&
              XShmQueryExtension(display_) == True;
  }
  ~X11Capturer() override { Close(); }

  base::Result<Picture> Capture() override {
    std::lock_guard lock(mu_);
    if (display_ == nullptr) return base::Fail("the screen cannot be opened");
    int width = 0, height = 0;
    if (!RootSize(display_, width, height) || width <= 0 || height <= 0) {
      return base::Fail("the screen has no size");
    }
    if (useShm_) {
      if (XImage* image = ShmCapture(width, height)) return ToPicture(image, width, height);
    }
    lastXError = 0;
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) {
      return base::Failf("the screen's picture cannot be read: {}",
                         lastXError != 0 ? lastXErrorText : "the X server sent no image");
    }
    Picture p = ToPicture(image, width, height);
    XDestroyImage(image);
    return p;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (display_ == nullptr) return;
    DropShm();
    XCloseDisplay(display_);
    display_ = nullptr;
  }

 private:
  // The shared segment is kept from one capture to the next and made anew when the screen's
  // size changes. Nothing from it: the caller falls back to XGetImage, and stays there when the
  // server refused to attach the segment (a display on another machine).
  XImage* ShmCapture(int width, int height) {
    if (image_ == nullptr || image_->width != width || image_->height != height) {
      DropShm();
      if (!MakeShm(width, height)) return nullptr;
    }
    lastXError = 0;
    if (!XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes)) {
      return nullptr;
    }
    return image_;
  }

  bool MakeShm(int width, int height) {
    Screen* screen = DefaultScreenOfDisplay(display_);
    image_ = XShmCreateImage(display_, DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen),
                             ZPixmap, nullptr, &shm_, width, height);
    if (image_ == nullptr) return false;
    const std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * height;
    shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      DropShm();
      return false;
    }
    void* addr = shmat(shm_.shmid, nullptr, 0);
    // Marked for removal at once: the segment goes away with the last detach, even after a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) {
      shm_.shmid = -1;
      DropShm();
      return false;
    }
    shm_.shmaddr = image_->data = static_cast<char*>(addr);
    shm_.readOnly = False;
    lastXError = 0;
    XShmAttach(display_, &shm_);
    XSync(display_, False);
    if (lastXError != 0) {
      useShm_ = false;
      DropShm();
      return false;
    }
    attached_ = true;
    return true;
  }

  void DropShm() {
    if (attached_) {
      XShmDetach(display_, &shm_);
      XSync(display_, False);
      attached_ = false;
    }
    if (shm_.shmaddr != nullptr) {
      shmdt(shm_.shmaddr);
      shm_.shmaddr = nullptr;
    }
    shm_.shmid = -1;
    if (image_ != nullptr) {
      image_->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  std::mutex mu_;
  // guarded by mu_
  Display* display_;
  bool useShm_ = false;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{0, -1, nullptr, False};
  bool attached_ = false;
};

class X11Injector final : public Injector {
 public:
  explicit X11Injector(Display* display) : display_(display) {
    int event = 0, error = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(display_, &event, &error, &major, &minor) == True;
  }
  ~X11Injector() override {
    std::lock_guard lock(mu_);
    RestoreSpares();
    XCloseDisplay(display_);
  }

  void Move(double x, double y) override {
    std::lock_guard lock(mu_);
    if (!xtest_) return;
    int width = 0, height = 0;
    if (!RootSize(display_, width, height) || width <= 0 || height <= 0) return;
    XTestFakeMotionEvent(display_, DefaultScreen(display_), ToPixel(x, width), ToPixel(y, height),
                         CurrentTime);
    XFlush(display_);
  }

  void Button(int b, bool down) override {
    std::lock_guard lock(mu_);
    if (!xtest_ || b < 0 || b > 2) return;
    XTestFakeButtonEvent(display_, static_cast<unsigned>(b + 1), down ? True : False, CurrentTime);
    XFlush(display_);
  }

  void Wheel(std::int64_t dy) override {
    std::lock_guard lock(mu_);
    if (!xtest_) return;
    const unsigned button = dy > 0 ? 4 : 5;  // one click of the wheel's button is one notch
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XFlush(display_);
  }

  void Key(std::string_view name, bool down) override {
    std::lock_guard lock(mu_);
    if (!xtest_) return;
    const std::uint32_t keysym = KeySymOf(name);
    if (keysym == 0) return;
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) return;  // no key for it on this keyboard
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XFlush(display_);
  }

  void Text(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (!xtest_) return;
    for (char32_t c : DecodeText(text)) {
      const std::uint32_t keysym = CharKeySym(c);
      if (keysym == 0) continue;
      const auto [code, shift] = KeyFor(keysym);
      if (code == 0) continue;
      if (shift) XTestFakeKeyEvent(display_, *shiftCode_, True, CurrentTime);
      XTestFakeKeyEvent(display_, code, True, CurrentTime);
      XTestFakeKeyEvent(display_, code, False, CurrentTime);
      if (shift) XTestFakeKeyEvent(display_, *shiftCode_, False, CurrentTime);
    }
    XSync(display_, False);
  }

 private:
  static int ToPixel(double v, int size) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 1) return size - 1;
    return static_cast<int>(v * (size - 1));  // truncated
  }

  struct TypedKey {
    KeyCode code = 0;
    bool shift = false;  // pressed with Shift held
  };

  // The key that types the keysym: a key that has it unshifted, else one that has it with Shift
  // (capitals, most punctuation), else a spare key (one with no keysym at all) given it for the
  // moment. Spares are few (about twenty) and are used in turn, so a client that reads the new
  // mapping late still finds it; every spare gets its emptiness back when the injector closes.
  TypedKey KeyFor(std::uint32_t keysym) {
    const KeyCode existing = XKeysymToKeycode(display_, keysym);
    if (existing != 0) {
      const auto [plain, shifted] = KeySymsOf(existing);
      if (plain == keysym) return {existing, false};
      if (shifted == keysym && ShiftCode() != 0) return {existing, true};
    }
    if (auto it = lent_.find(keysym); it != lent_.end()) return {it->second, false};
    if (!spares_) FindSpares();
    if (spares_->empty()) return {};
    const KeyCode code = (*spares_)[nextSpare_];
    nextSpare_ = (nextSpare_ + 1) % spares_->size();
    std::erase_if(lent_, [&](const auto& entry) { return entry.second == code; });
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, code, 2, syms, 1);
    XSync(display_, False);
    lent_[keysym] = code;
    return {code, false};
  }

  // The keysyms a key types without and with Shift.
  std::pair<std::uint32_t, std::uint32_t> KeySymsOf(KeyCode code) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display_, code, 1, &per);
    if (syms == nullptr) return {0, 0};
    const auto at = [&](int level) {
      return per > level ? static_cast<std::uint32_t>(syms[level]) : 0;
    };
    const std::pair<std::uint32_t, std::uint32_t> out{at(0), at(1)};
    XFree(syms);
    return out;
  }

  KeyCode ShiftCode() {
    if (!shiftCode_) shiftCode_ = XKeysymToKeycode(display_, KeySymOf("Shift"));
    return *shiftCode_;
  }

  void FindSpares() {
    spares_.emplace();
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display_, &minCode, &maxCode);
    int per = 0;
    KeySym* syms =
        XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
    if (syms == nullptr) return;
    for (int code = minCode; code <= maxCode; code++) {
      const KeySym* row = syms + static_cast<std::ptrdiff_t>(code - minCode) * per;
      if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) {
        spares_->push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(syms);
  }

  void RestoreSpares() {
    for (const auto& [keysym, code] : lent_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display_, code, 1, &none, 1);
    }
    lent_.clear();
    XSync(display_, False);
  }

  std::mutex mu_;
  // set at construction
  Display* display_;
  bool xtest_ = false;
  // guarded by mu_
  std::optional<std::vector<KeyCode>> spares_;
  std::size_t nextSpare_ = 0;
  std::optional<KeyCode> shiftCode_;       // the key of Shift_L, 0 when there is none
  std::map<std::uint32_t, KeyCode> lent_;  // keysym → the spare key that types it now
};

}  // namespace

base::Result<Desktop> OpenDesktop() {
  // One connection each: the capturer's frame loop and the injector's reader task never wait
  // for one another, and neither needs a lock the other holds.
  Display* forCapture = OpenDisplay();
  if (forCapture == nullptr) return base::Fail(std::string(kNoDesktop));
  Display* forInput = OpenDisplay();
  if (forInput == nullptr) {
    XCloseDisplay(forCapture);
    return base::Fail(std::string(kNoDesktop));
  }
  int width = 0, height = 0;
  if (!RootSize(forCapture, width, height) || width <= 0 || height <= 0) {
    XCloseDisplay(forCapture);
    XCloseDisplay(forInput);
    return base::Fail(std::string(kNoDesktop));
  }
  Desktop d;
  d.capturer = std::make_unique<X11Capturer>(forCapture);
  d.injector = std::make_unique<X11Injector>(forInput);
  return d;
}

}  // namespace tarveloquin::screen
