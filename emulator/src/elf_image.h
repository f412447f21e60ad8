// The ARM image as a debugger would flash it: the bytes of every loadable segment at its load
// address, and the symbol table for naming addresses in reports.
#ifndef EMULATOR_ELF_IMAGE_H
#define EMULATOR_ELF_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct Symbol {
  uint32_t address;
  uint32_t size;
  std::string name;
  bool function;
};

struct Segment {
  uint32_t load_address;
  std::vector<uint8_t> bytes;
};

// An allocated section: where it runs (address) and, for one with contents, where its bytes are
// flashed (load_address; they differ for .data, copied to RAM by the start-up code).
struct Section {
  std::string name;
  uint32_t address;
  uint32_t load_address;
  uint32_t size;
  bool nobits;  // .bss and the like: no bytes in the image, zero at run time
};

struct ElfImage {
  std::vector<Segment> segments;
  std::vector<Section> sections;
  std::vector<Symbol> symbols;  // sorted by address
  uint32_t entry = 0;
};

// Reads `path`; on failure returns false with the reason in `error`.
bool load_elf(const std::string &path, ElfImage &image, std::string &error);

// "name+0x12", or the bare hexadecimal address when no symbol covers it.
std::string symbolize(const ElfImage &image, uint32_t address);
// The symbol whose range holds `address`, or nullptr.
const Symbol *symbol_at(const ElfImage &image, uint32_t address);
const Symbol *find_symbol(const ElfImage &image, const std::string &name);
// Every function symbol's name at `address`, joined with '/' ("" when there is none).
std::string function_names_at(const ElfImage &image, uint32_t address);
const Section *find_section(const ElfImage &image, const std::string &name);
// The NUL-terminated text the image's loaded bytes hold at symbol `name`, within the symbol's
// size (the image's firmware_version); "" when there is no such symbol or text.
std::string text_at_symbol(const ElfImage &image, const std::string &name);

}  // namespace emu

#endif  // EMULATOR_ELF_IMAGE_H
