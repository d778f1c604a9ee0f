// Redirecting the calls one loaded shared library makes to functions of other libraries: its
// import slots (the global offset table entries that its relocations fill) are overwritten, so
// that only that library's calls reach the replacement. The rest of the process keeps calling the
// originals. Used to count what one library allocates without replacing the process's allocator
// (the sanitizer builds own it).
//
// Linux on x86-64 only (ELF, RELA relocations); elsewhere PatchImports fails.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::platform {

struct ImportPatch {
  const char* symbol;  // the imported name, without version ("malloc", "_Znwm")
  void* replacement;   // what the library calls from now on
  void** original;     // set to what the name resolves to for everyone else; may be null
};

// Overwrites every import slot of `symbol` in the first loaded library whose file name contains
// `library` (a slot filled for a call and one filled for taking the function's address alike).
// Each patch's original is set, before any slot changes, to the address the process resolves the
// name to (the allocator of the sanitizers where they run): a replacement forwards there. Gives
// the number of slots overwritten; fails when no loaded library matches. Not thread-safe against
// another PatchImports; the library may run meanwhile (each slot is one aligned store).
base::Result<std::size_t> PatchImports(std::string_view library,
                                       std::span<const ImportPatch> patches);

}  // namespace tarveloquin::platform
