/*
 * Turns a 32-bit ARM executable into an in-memory image and answers lookups on it by address or by
 * name. load_elf checks the headers, copies the loadable segments, then walks the sections once
 * for their rows and their symbols. Its closing sort by address is what lets symbol_at use a
 * binary search; symbolize builds on symbol_at, and text_at_symbol on find_symbol and the copied
 * segment bytes. Pointers handed out by the lookups point into the image, so they hold only while
 * its vectors stay unchanged.
 */
#include "elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace emu {
namespace {

// Owns the descriptor and the libelf handle, so that each early return in load_elf releases both.
// elf_end runs before close, since libelf may use the descriptor until then. A copy would release
// them twice.
struct ElfHandle {
  int fd = -1;
  Elf *elf = nullptr;
  ~ElfHandle() {
    if (elf != nullptr) {
      elf_end(elf);
    }
    if (fd >= 0) {
      close(fd);
    }
  }
};

// C++ names as the source spells them, so reports read "hal_target::init_tick(unsigned long)";
// C names come back unchanged.
std::string demangled(const char *name) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void *)> text(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text != nullptr ? std::string(text.get()) : std::string(name);
}

}  // namespace

bool load_elf(const std::string &path, ElfImage &image, std::string &error) {
  // Old contents go first, so a reused image does not mix two programs. A failure further down can
  // leave some fields filled: the image counts only when true is returned.
  image = ElfImage{};
  if (elf_version(EV_CURRENT) == EV_NONE) {
    error = "libelf is unusable";
    return false;
  }
  ElfHandle h;
  h.fd = open(path.c_str(), O_RDONLY);
  if (h.fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  h.elf = elf_begin(h.fd, ELF_C_READ, nullptr);
  if (h.elf == nullptr || elf_kind(h.elf) != ELF_K_ELF || gelf_getclass(h.elf) != ELFCLASS32) {
    error = path + " is not a 32-bit ELF file";
    return false;
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(h.elf, &ehdr) == nullptr || ehdr.e_machine != EM_ARM) {
    error = path + " is not an ARM image";
    return false;
  }
  if (ehdr.e_type != ET_EXEC) {
    error = path + " is not a linked executable (an object file or a library?)";
    return false;
  }
  image.entry = static_cast<uint32_t>(ehdr.e_entry);
  size_t raw_size = 0;
  const char *raw = elf_rawfile(h.elf, &raw_size);
  size_t phnum = 0;
  if (elf_getphdrnum(h.elf, &phnum) != 0) {
    error = "no program headers in " + path;
    return false;
  }
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(h.elf, static_cast<int>(i), &ph) == nullptr) {
      continue;
    }
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
      continue;
    }
    // GElf_Phdr has 64-bit fields, so the sum cannot wrap for a 32-bit file. The check must come
    // before the copy below, which would otherwise read past the end of the raw file.
    if (ph.p_offset + ph.p_filesz > raw_size) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    " is truncated: segment %zu (load address 0x%08llX) ends at byte %llu, the "
                    "file has %zu",
                    i, static_cast<unsigned long long>(ph.p_paddr),
                    static_cast<unsigned long long>(ph.p_offset) + ph.p_filesz, raw_size);
      error = path + buf;
      return false;
    }
    Segment seg;
    // p_paddr and not p_vaddr: for .data the two differ, and the bytes belong where they are
    // flashed. Only p_filesz bytes are copied; memory the segment takes beyond them has no bytes
    // here.
    seg.load_address = static_cast<uint32_t>(ph.p_paddr);
    seg.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
    image.segments.push_back(std::move(seg));
  }
  if (image.segments.empty()) {
    error = path + " has nothing to load";
    return false;
  }
  size_t shstrndx = 0;
  const bool have_names = elf_getshdrstrndx(h.elf, &shstrndx) == 0;
  Elf_Scn *scn = nullptr;
  while ((scn = elf_nextscn(h.elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) {
      continue;
    }
    if ((sh.sh_flags & SHF_ALLOC) != 0 && sh.sh_size != 0 && have_names) {
      const char *name = elf_strptr(h.elf, shstrndx, sh.sh_name);
      Section sec{name != nullptr ? name : "", static_cast<uint32_t>(sh.sh_addr),
                  static_cast<uint32_t>(sh.sh_addr), static_cast<uint32_t>(sh.sh_size),
                  sh.sh_type == SHT_NOBITS};
      // The load address from the segment that carries the section's bytes.
      for (size_t i = 0; i < phnum && !sec.nobits; ++i) {
        GElf_Phdr ph;
        // A section at file offset 0x2000, in a segment with offset 0x1000 and p_paddr 0x08000000,
        // gets 0x08001000. If no segment holds all of it, load_address stays equal to address.
        if (gelf_getphdr(h.elf, static_cast<int>(i), &ph) != nullptr && ph.p_type == PT_LOAD &&
            sh.sh_offset >= ph.p_offset && sh.sh_offset + sh.sh_size <= ph.p_offset + ph.p_filesz) {
          sec.load_address = static_cast<uint32_t>(ph.p_paddr + (sh.sh_offset - ph.p_offset));
        }
      }
      image.sections.push_back(sec);
    }
    if (sh.sh_type != SHT_SYMTAB) {
      continue;
    }
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (data == nullptr || sh.sh_entsize == 0) {
      continue;
    }
    const size_t count = sh.sh_size / sh.sh_entsize;
    for (size_t k = 0; k < count; ++k) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) {
        continue;
      }
      const unsigned type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) {
        continue;
      }
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) {
        continue;
      }
      const char *name = elf_strptr(h.elf, sh.sh_link, sym.st_name);
      // Names that begin with '$' are ARM mapping symbols such as $t and $d. They mark stretches
      // of code and data and would compete with the real names in symbol_at.
      if (name == nullptr || name[0] == '\0' || name[0] == '$') {
        continue;
      }
      const bool fn = type == STT_FUNC;
      // Bit 0 of a function's value marks Thumb code and is not part of the address: 0x08000101
      // becomes 0x08000100. Data keeps bit 0, since a byte may lie at an odd address.
      const uint32_t addr = static_cast<uint32_t>(sym.st_value) & (fn ? ~1U : ~0U);
      image.symbols.push_back(
          Symbol{addr, static_cast<uint32_t>(sym.st_size), demangled(name), fn});
    }
  }
  std::stable_sort(image.symbols.begin(), image.symbols.end(),
                   [](const Symbol &a, const Symbol &b) {
                     if (a.address != b.address) {
                       return a.address < b.address;
                     }
                     return a.size > b.size;  // the sized symbol first at a shared address
                   });
  return true;
}

// Starts at the last symbol at or below the address and walks down. The first function that covers
// the address wins at once; any other symbol is kept only until a covering function turns up. A
// symbol of size 0 counts as one byte, so it matches its own address only.
const Symbol *symbol_at(const ElfImage &image, uint32_t address) {
  const auto &syms = image.symbols;
  auto it = std::upper_bound(syms.begin(), syms.end(), address,
                             [](uint32_t a, const Symbol &s) { return a < s.address; });
  const Symbol *best = nullptr;
  while (it != syms.begin()) {
    --it;
    if (address < it->address + std::max<uint32_t>(it->size, 1U)) {
      if (best == nullptr || it->function) {
        best = &*it;
      }
      if (best->function) {
        break;
      }
    }
    // Ends the walk more than 64 KiB below the address, so that one nothing covers does not cost a
    // scan of the whole table. The symbol that trips this test has already been tried.
    if (address - it->address > 0x10000U) {
      break;
    }
  }
  return best;
}

std::string symbolize(const ElfImage &image, uint32_t address) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08X", address);
  const Symbol *s = symbol_at(image, address);
  if (s == nullptr) {
    return buf;
  }
  std::string out = std::string(buf) + " <" + s->name;
  // With a symbol `run` at 0x08000100, address 0x08000124 reads "0x08000124 <run+0x24>". buf can
  // be used again because out holds a copy of it.
  if (address != s->address) {
    std::snprintf(buf, sizeof buf, "+0x%X", address - s->address);
    out += buf;
  }
  return out + ">";
}

// Names may repeat, as those of static functions do; the list is sorted, so the match at the
// lowest address is returned.
const Symbol *find_symbol(const ElfImage &image, const std::string &name) {
  for (const Symbol &s : image.symbols) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

std::string function_names_at(const ElfImage &image, uint32_t address) {
  std::string names;
  for (const Symbol &s : image.symbols) {
    if (s.function && s.address == address) {
      names += (names.empty() ? "" : "/") + s.name;
    }
  }
  return names;
}

const Section *find_section(const ElfImage &image, const std::string &name) {
  for (const Section &s : image.sections) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

std::string text_at_symbol(const ElfImage &image, const std::string &name) {
  const Symbol *sym = find_symbol(image, name);
  if (sym == nullptr || sym->function) {
    return "";
  }
  for (const Segment &seg : image.segments) {
    // The comparison is with load addresses, so the symbol must run where it is flashed. Testing
    // for "below" first keeps the unsigned subtraction from wrapping.
    if (sym->address < seg.load_address || sym->address - seg.load_address >= seg.bytes.size()) {
      continue;
    }
    const size_t start = sym->address - seg.load_address;
    const size_t end = std::min(seg.bytes.size(), start + sym->size);
    const auto first = seg.bytes.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = seg.bytes.begin() + static_cast<std::ptrdiff_t>(end);
    const auto nul = std::find(first, last, uint8_t{0});
    // Unterminated within its size: not a text to print.
    return nul == last ? "" : std::string(first, nul);
  }
  return "";
}

}  // namespace emu
