// Float ranges for comparing the formatter with the host C library: walks of bit patterns and
// the comparison of one value.
#ifndef TESTS_FORMAT_FLOAT_RANGES_H
#define TESTS_FORMAT_FLOAT_RANGES_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "report_format.h"

namespace format_check {

inline float from_bits(uint32_t bits) {
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline uint32_t to_bits(float f) {
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// True when the formatter's "%.2f" of `f` equals the C library's; `ours` and `theirs` get both.
inline bool same_as_libc(float f, std::string *ours = nullptr, std::string *theirs = nullptr) {
  char a[64];
  char b[64];
  format_hundredths(a, sizeof a, f);
  std::snprintf(b, sizeof b, "%.2f", static_cast<double>(f));
  if (ours != nullptr) *ours = a;
  if (theirs != nullptr) *theirs = b;
  return std::strcmp(a, b) == 0;
}

}  // namespace format_check

#endif  // TESTS_FORMAT_FLOAT_RANGES_H
