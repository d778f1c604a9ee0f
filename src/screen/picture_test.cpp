#include "screen/picture.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/text.hpp"

namespace tarveloquin::screen {
namespace {

// Every pixel a colour of its own, built from its place: (x, y) is red x, green y, blue x ^ y.
Picture Numbered(int width, int height) {
  Picture p = Picture::Sized(width, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      std::uint8_t* px = p.pix.data() + y * p.stride + 4 * x;
      px[0] = static_cast<std::uint8_t>(x);
      px[1] = static_cast<std::uint8_t>(y);
      px[2] = static_cast<std::uint8_t>(x ^ y);
      px[3] = 255;
    }
  }
  return p;
}

std::string Header(const std::string& frame) { return base::HexSpaced(frame.substr(0, 8)); }

TEST(ScreenPicture, HalvingTakesTheTopLeftPixelOfEachBlock) {
  Picture three = Numbered(3, 3);
  Picture one = Halve(three);
  ASSERT_EQ(one.width, 1);
  ASSERT_EQ(one.height, 1);
  EXPECT_EQ(one.stride, 4u);
  EXPECT_EQ(std::memcmp(one.pix.data(), three.pix.data(), 4), 0);

  // A stride wider than the row: the padding is never read as pixels.
  Picture padded = Numbered(7, 5);
  padded.stride = 7 * 4 + 12;
  padded.pix.assign(padded.stride * 5, 0xee);
  for (int y = 0; y < 5; y++) {
    std::memcpy(padded.pix.data() + y * padded.stride, Numbered(7, 5).pix.data() + y * 28, 28);
  }
  Picture half = Halve(padded);
  ASSERT_EQ(half.width, 3);
  ASSERT_EQ(half.height, 2);
  for (int y = 0; y < 2; y++) {
    for (int x = 0; x < 3; x++) {
      const std::uint8_t* px = half.pix.data() + y * half.stride + 4 * x;
      EXPECT_EQ(px[0], 2 * x);
      EXPECT_EQ(px[1], 2 * y);
      EXPECT_EQ(px[2], (2 * x) ^ (2 * y));
    }
  }
}

TEST(ScreenPicture, FramesAreHalvedUntilNoSideExceeds1920) {
  struct Case {
    int w, h;
    const char* header;
  } const cases[] = {
      {1920, 1080, "00 00 07 80 00 00 04 38"},  // as it is
      {3840, 2160, "00 00 07 80 00 00 04 38"},  // once, to 1920 × 1080
      {5120, 2880, "00 00 05 00 00 00 02 D0"},  // twice, to 1280 × 720
      {1080, 3840, "00 00 02 1C 00 00 07 80"},  // once, to 540 × 1920
      {1921, 1080, "00 00 03 C0 00 00 02 1C"},  // once, to 960 × 540
      {1, 1, "00 00 00 01 00 00 00 01"},
  };
  for (const auto& c : cases) {
    auto frame = EncodeFrame(Picture::Sized(c.w, c.h));
    ASSERT_TRUE(frame) << c.w << "x" << c.h << ": " << frame.error().Message();
    EXPECT_EQ(Header(*frame), c.header) << c.w << "x" << c.h;
    // A baseline JPEG: start of image, a baseline frame marker (SOF0), no progressive one.
    const std::string jpeg = frame->substr(8);
    EXPECT_EQ(base::HexSpaced(jpeg.substr(0, 2)), "FF D8");
    EXPECT_NE(jpeg.find("\xff\xc0"), std::string::npos);
    EXPECT_EQ(jpeg.find("\xff\xc2"), std::string::npos);
  }
}

TEST(ScreenPicture, PicturesThatCannotBeEncodedGiveNoFrame) {
  Picture shortStorage = Picture::Sized(64, 64);
  shortStorage.pix.resize(shortStorage.pix.size() - 1);
  Picture narrowStride = Picture::Sized(64, 64);
  narrowStride.stride = 64 * 4 - 4;
  Picture empty;
  // So narrow that halving its height leaves no column.
  Picture thread = Picture::Sized(1, 4000);
  // A stride so large that stride × (height − 1) wraps around to nothing: one row of storage.
  Picture wrapping = Picture::Sized(4, 1);
  wrapping.height = 5;
  wrapping.stride = std::size_t{1} << (sizeof(std::size_t) * 8 - 2);
  for (const Picture* p : {&shortStorage, &narrowStride, &empty, &thread, &wrapping}) {
    EXPECT_FALSE(EncodeFrame(*p)) << p->width << "x" << p->height;
  }
  EXPECT_EQ(Halve(shortStorage).pix.size(), 0u);
}

TEST(ScreenPicture, FingerprintIsFnv1aOverThePixelBytes) {
  Picture empty;
  EXPECT_EQ(Fingerprint(empty), 0xcbf29ce484222325ULL);  // the offset basis
  Picture one;
  one.pix = {'a'};
  EXPECT_EQ(Fingerprint(one), 0xaf63dc4c8601ec8cULL);  // FNV-1a 64 of "a"

  Picture screen = Numbered(64, 48);
  const std::uint64_t before = Fingerprint(screen);
  EXPECT_EQ(Fingerprint(Numbered(64, 48)), before);
  for (std::size_t at : {std::size_t{0}, screen.pix.size() / 2 + 3, screen.pix.size() - 1}) {
    Picture changed = screen;
    changed.pix[at] ^= 1;
    EXPECT_NE(Fingerprint(changed), before) << "byte " << at;
  }
}

}  // namespace
}  // namespace tarveloquin::screen
