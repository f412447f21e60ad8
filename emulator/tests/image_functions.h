// The image's functions by their names in the source. A link-time optimised image may hold a
// function as the compiler's specialised copy, NAME.constprop.0, NAME.part.0 or NAME.isra.0 (C
// and mangled C++ names have no dot), or not at all where every call was inlined.
#ifndef EMULATOR_TESTS_IMAGE_FUNCTIONS_H
#define EMULATOR_TESTS_IMAGE_FUNCTIONS_H

#include <string>

#include "elf_image.h"

namespace emu_test {

// The source name of a symbol: up to its first dot.
inline std::string source_name(const std::string &symbol) {
  return symbol.substr(0, symbol.find('.'));
}

// The function `name` or its copy; nullptr when the image has neither.
inline const emu::Symbol *find_function(const emu::ElfImage &image, const std::string &name) {
  if (const emu::Symbol *exact = emu::find_symbol(image, name)) {
    return exact;
  }
  for (const emu::Symbol &s : image.symbols) {
    if (s.function && s.name.size() > name.size() && source_name(s.name) == name) {
      return &s;
    }
  }
  return nullptr;
}

}  // namespace emu_test

#endif  // EMULATOR_TESTS_IMAGE_FUNCTIONS_H
