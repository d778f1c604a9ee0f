// Capturing and encoding a 1920 × 1080 screen: the screen package's capturer and EncodeFrame
// against a baseline measured in the same run, XGetImage and tjCompress2 called directly on the
// server's pixels (no conversion to RGBA, no shared memory). Starts its own Xvfb and paints it
// with a picture that is neither flat nor noise (gradients, blocks and fine lines), so the JPEG
// encoder does the work a desktop asks of it.

// clang-format off: our headers come before Xlib's, whose macros (Status, Bool, None …)
// would rewrite them.
#include "ratios.hpp"
#include "screen/desktop.hpp"
#include "support/peer.hpp"
// clang-format on

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Paints the root window once.
bool Paint(Display* display) {
  const int screen = DefaultScreen(display);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0, nullptr,
                               kWidth, kHeight, 32, 0);
  if (image == nullptr) return false;
  image->data =
      static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * kHeight));
  for (int y = 0; y < kHeight; y++) {
    for (int x = 0; x < kWidth; x++) {
      unsigned long r = x * 255 / kWidth, g = y * 255 / kHeight, b = ((x / 64 + y / 48) % 2) * 200;
      if (y % 24 < 2 && x % 300 < 220) r = g = b = 20;  // lines like text rows
      XPutPixel(image, x, y, (r << 16) | (g << 8) | b);
    }
  }
  GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  XPutImage(display, DefaultRootWindow(display), gc, image, 0, 0, 0, 0, kWidth, kHeight);
  XFreeGC(display, gc);
  XDestroyImage(image);
  XSync(display, False);
  return true;
}

void CaptureAndEncode(benchmark::State& state) {
  auto desktop = tarveloquin::screen::OpenDesktop();
  if (!desktop) {
    state.SkipWithError(desktop.error().Message().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto picture = desktop->capturer->Capture();
    if (!picture) {
      state.SkipWithError(picture.error().Message().c_str());
      return;
    }
    auto frame = tarveloquin::screen::EncodeFrame(*picture);
    if (!frame) {
      state.SkipWithError(frame.error().Message().c_str());
      return;
    }
    bytes = frame->size();
    benchmark::DoNotOptimize(frame->data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frameKiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(CaptureAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BaselineXGetImageTjCompress(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  tjhandle tj = tjInitCompress();
  unsigned long bytes = 0;
  for (auto _ : state) {
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, reinterpret_cast<unsigned char*>(image->data), kWidth, image->bytes_per_line,
                kHeight, TJPF_BGRX, &jpeg, &size, TJSAMP_420, 60, 0);
    bytes = size;
    benchmark::DoNotOptimize(jpeg);
    tjFree(jpeg);
    XDestroyImage(image);
  }
  tjDestroy(tj);
  XCloseDisplay(display);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frameKiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BaselineXGetImageTjCompress)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatio(const tarveloquin::bench::TimesReporter& runs) {
  auto ours = runs.Time("CaptureAndEncode/real_time");
  auto base = runs.Time("BaselineXGetImageTjCompress/real_time");
  if (!ours || !base) return;
  const double oursMs = *ours / 1e6;
  const double baseMs = *base / 1e6;
  std::printf(
      "1920x1080 capture and frame: %.1f frames/s (%.2f ms); baseline XGetImage + tjCompress2 "
      "%.1f frames/s (%.2f ms); ratio %.2f\n",
      1e3 / oursMs, oursMs, 1e3 / baseMs, baseMs, oursMs / baseMs);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarveloquin::testing::PeerProcess xvfb(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
      /*endsOnEof=*/false);
  auto number = xvfb.ReadLine();
  if (!number) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", xvfb.Stderr().c_str());
    return 1;
  }
  setenv("DISPLAY", (":" + *number).c_str(), 1);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || !Paint(display)) {
    std::fprintf(stderr, "cannot paint the screen\n");
    return 1;
  }
  tarveloquin::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter);
  benchmark::Shutdown();
  XCloseDisplay(display);
  return 0;
}
