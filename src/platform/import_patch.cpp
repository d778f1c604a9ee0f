#include "platform/import_patch.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__linux__) && defined(__x86_64__)
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarveloquin::platform {

#if defined(__linux__) && defined(__x86_64__)
namespace {

struct Search {
  std::string_view library;
  std::span<const ImportPatch> patches;
  bool found = false;
  std::size_t patched = 0;
  std::string error;
};

// A dynamic entry's address: the C library gives most of them already relocated, other loaders
// as offsets from the library's base.
std::uintptr_t Address(const dl_phdr_info* info, ElfW(Addr) value) {
  return value < info->dlpi_addr ? info->dlpi_addr + value : value;
}

// Writes one slot, making its page writable for the store when it lies in the part that the
// loader made read-only after relocating.
bool WriteSlot(void** slot, void* value, std::uintptr_t relroStart, std::uintptr_t relroEnd) {
  const auto at = reinterpret_cast<std::uintptr_t>(slot);
  if (at < relroStart || at >= relroEnd) {
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
    return true;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* first = reinterpret_cast<void*>(at & ~(page - 1));
  if (::mprotect(first, page, PROT_READ | PROT_WRITE) != 0) return false;
  __atomic_store_n(slot, value, __ATOMIC_RELEASE);
  return ::mprotect(first, page, PROT_READ) == 0;
}

int Visit(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (search->found || info->dlpi_name == nullptr ||
      std::string_view(info->dlpi_name).find(search->library) == std::string_view::npos) {
    return 0;
  }
  search->found = true;
  const ElfW(Dyn)* dynamic = nullptr;
  std::uintptr_t relroStart = 0, relroEnd = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    } else if (ph.p_type == PT_GNU_RELRO) {
      // The loader makes read-only the whole pages of this range only: a partial last page
      // stays writable, and must stay so.
      const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      relroStart = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
      relroEnd = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
    }
  }
  if (dynamic == nullptr) {
    search->error = "the library has no dynamic section";
    return 1;
  }
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  std::uintptr_t plt = 0, rela = 0;
  std::size_t pltBytes = 0, relaBytes = 0;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB:
        symbols = reinterpret_cast<const ElfW(Sym)*>(Address(info, d->d_un.d_ptr));
        break;
      case DT_STRTAB:
        names = reinterpret_cast<const char*>(Address(info, d->d_un.d_ptr));
        break;
      case DT_JMPREL:
        plt = Address(info, d->d_un.d_ptr);
        break;
      case DT_PLTRELSZ:
        pltBytes = d->d_un.d_val;
        break;
      case DT_RELA:
        rela = Address(info, d->d_un.d_ptr);
        break;
      case DT_RELASZ:
        relaBytes = d->d_un.d_val;
        break;
      default:
        break;
    }
  }
  if (symbols == nullptr || names == nullptr) {
    search->error = "the library has no symbol table";
    return 1;
  }
  // What each name resolves to for the rest of the process, read before any slot changes.
  for (const ImportPatch& p : search->patches) {
    if (p.original != nullptr) *p.original = ::dlsym(RTLD_DEFAULT, p.symbol);
  }
  auto patchTable = [&](std::uintptr_t table, std::size_t bytes) {
    const auto* entries = reinterpret_cast<const ElfW(Rela)*>(table);
    for (std::size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
      const auto type = ELF64_R_TYPE(entries[i].r_info);
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
      const char* name = names + symbols[ELF64_R_SYM(entries[i].r_info)].st_name;
      for (const ImportPatch& p : search->patches) {
        if (std::strcmp(name, p.symbol) != 0) continue;
        auto** slot = reinterpret_cast<void**>(info->dlpi_addr + entries[i].r_offset);
        if (!WriteSlot(slot, p.replacement, relroStart, relroEnd)) {
          search->error = std::string("could not write the slot of ") + p.symbol;
          return false;
        }
        ++search->patched;
      }
    }
    return true;
  };
  if (plt != 0 && !patchTable(plt, pltBytes)) return 1;
  if (rela != 0 && !patchTable(rela, relaBytes)) return 1;
  return 1;
}

}  // namespace

base::Result<std::size_t> PatchImports(std::string_view library,
                                       std::span<const ImportPatch> patches) {
  Search search{.library = library, .patches = patches};
  ::dl_iterate_phdr(&Visit, &search);
  if (!search.found) return base::Failf("no loaded library is named like {}", library);
  if (!search.error.empty()) return base::Failf("{}: {}", library, search.error);
  return search.patched;
}

#else

base::Result<std::size_t> PatchImports(std::string_view, std::span<const ImportPatch>) {
  return base::Fail("patching a library's imports is built for Linux on x86-64 only");
}

#endif

}  // namespace tarveloquin::platform
