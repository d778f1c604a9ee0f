#include "platform/import_patch.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>

namespace tarveloquin::platform {
namespace {

// zlib allocates through its imports of malloc and free: a library whose calls are easy to make.
std::atomic<int> g_mallocs{0}, g_frees{0};
void* (*g_malloc)(std::size_t) = nullptr;
void (*g_free)(void*) = nullptr;
void* CountingMalloc(std::size_t n) {
  ++g_mallocs;
  return g_malloc(n);
}
void CountingFree(void* p) {
  if (p != nullptr) ++g_frees;
  g_free(p);
}

using DeflateInit = int (*)(z_streamp, int, const char*, int);
using DeflateEnd = int (*)(z_streamp);

// One deflate stream made and ended through the library's own calls.
void MakeAndEndAStream(void* zlib) {
  auto init = reinterpret_cast<DeflateInit>(::dlsym(zlib, "deflateInit_"));
  auto end = reinterpret_cast<DeflateEnd>(::dlsym(zlib, "deflateEnd"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(end, nullptr);
  z_stream stream{};
  ASSERT_EQ(init(&stream, Z_DEFAULT_COMPRESSION, ZLIB_VERSION, sizeof(stream)), Z_OK);
  ASSERT_EQ(end(&stream), Z_OK);
}

// Only the patched library's calls reach the replacement, and patching the originals back
// restores it; the rest of the process keeps its allocator throughout.
TEST(PatchImports, RedirectsOneLibrarysCallsAndPutsThemBack) {
  void* zlib = ::dlopen("libz.so.1", RTLD_NOW);
  ASSERT_NE(zlib, nullptr) << ::dlerror();
  const ImportPatch counting[] = {
      {"malloc", reinterpret_cast<void*>(&CountingMalloc), reinterpret_cast<void**>(&g_malloc)},
      {"free", reinterpret_cast<void*>(&CountingFree), reinterpret_cast<void**>(&g_free)},
  };
  auto patched = PatchImports("libz.so", counting);
  ASSERT_TRUE(patched) << patched.error().Message();
  EXPECT_GE(*patched, 2u);
  ASSERT_EQ(g_malloc, ::dlsym(RTLD_DEFAULT, "malloc"));

  MakeAndEndAStream(zlib);
  EXPECT_GT(g_mallocs.load(), 0);
  EXPECT_EQ(g_frees.load(), g_mallocs.load());
  // Our own allocations do not pass through it.
  const int seen = g_mallocs.load();
  void* own = std::malloc(100);
  std::free(own);
  EXPECT_EQ(g_mallocs.load(), seen);

  const ImportPatch back[] = {
      {"malloc", reinterpret_cast<void*>(g_malloc), nullptr},
      {"free", reinterpret_cast<void*>(g_free), nullptr},
  };
  ASSERT_TRUE(PatchImports("libz.so", back));
  MakeAndEndAStream(zlib);
  EXPECT_EQ(g_mallocs.load(), seen);
  ::dlclose(zlib);
}

TEST(PatchImports, NamesWhatItCouldNotFind) {
  void* zlib = ::dlopen("libz.so.1", RTLD_NOW);
  ASSERT_NE(zlib, nullptr) << ::dlerror();
  const ImportPatch none[] = {{"malloc", reinterpret_cast<void*>(&CountingMalloc), nullptr}};
  auto missing = PatchImports("libno-such-library", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no loaded library is named like libno-such-library");
  // A name the library does not import: nothing to overwrite.
  const ImportPatch unused[] = {
      {"no_such_function", reinterpret_cast<void*>(&CountingMalloc), nullptr}};
  auto got = PatchImports("libz.so", unused);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 0u);
  ::dlclose(zlib);
}

}  // namespace
}  // namespace tarveloquin::platform
