// The serial line's texts with integer arithmetic only: no double, no heap, no C library
// formatter. A float is m * 2^e exactly (m < 2^24); its hundredths are computed from that with
// 32-bit integers and, for large values, decimal doubling.
#include "report_format.h"

#include <stdint.h>
#include <string.h>

namespace {

// The text being built: nothing beyond the buffer is touched, its last byte kept for the NUL.
// `end` is where the NUL goes when the text fills the buffer; null when there is no room even
// for that (a buffer of 0 bytes).
struct text_cursor {
  char *next;
  char *end;
};

// Appends `count` bytes of `text`, as many as fit, and ends the text after them: the room is
// worked out once, so the copy itself checks nothing per byte.
void put_chars(text_cursor *c, const char *text, size_t count) {
  char *const out = c->next;
  if (c->end == nullptr) {
    return;
  }
  const auto room = static_cast<size_t>(c->end - out);
  const size_t n = count < room ? count : room;
  // Four bytes a move (unaligned word accesses are fine on this core), the rest one by one;
  // each loop is tested at its end.
  const size_t whole = n & ~size_t{3U};
  size_t i = 0U;
  if (whole != 0U) {
    do {
      uint32_t word = 0U;
      memcpy(&word, text + i, sizeof word);
      memcpy(out + i, &word, sizeof word);
      i += sizeof word;
    } while (i != whole);
  }
  if (i != n) {
    do {
      out[i] = text[i];
    } while (++i != n);
  }
  out[n] = '\0';
  c->next = out + n;
}

// A string literal, its length known where it is written.
template <size_t N>
void put_literal(text_cursor *c, const char (&text)[N]) {
  put_chars(c, text, N - 1U);
}

void put_text(text_cursor *c, const char *text) {
  char *out = c->next;
  char *const end = c->end;
  if (end == nullptr) {
    return;
  }
  for (const char *p = text; *p != '\0' && out != end; ++p) {
    *out++ = *p;
  }
  *out = '\0';
  c->next = out;
}

// The largest float times 100 is below 2^128 * 100 < 10^41.
constexpr unsigned MAX_DIGITS = 41U;

void put_hundredths(text_cursor *c, float value) {
  uint32_t bits = 0;
  memcpy(&bits, &value, sizeof bits);
  const uint32_t field = (bits >> 23) & 0xFFU;
  const uint32_t fraction = bits & 0x7FFFFFU;

  if ((bits >> 31) != 0U) {
    put_literal(c, "-");
  }
  if (field == 0xFFU) {
    put_literal(c, fraction == 0U ? "inf" : "nan");
    return;
  }
  // |value| = m * 2^exponent exactly; subnormals share the smallest normal's exponent.
  const uint32_t m = field == 0U ? fraction : (fraction | 0x800000U);
  const int32_t exponent = field == 0U ? -149 : static_cast<int32_t>(field) - 150;

  // The hundredths, |value| * 100 = m * 100 * 2^exponent, as `scaled` * 2^`doublings`.
  // m * 100 < 2^31, so everything stays within 32 bits.
  uint32_t scaled = m * 100U;
  uint32_t doublings = 0U;
  if (exponent >= 0) {
    doublings = static_cast<uint32_t>(exponent);
  } else {
    // Divided by 2^k, rounded to nearest, ties to even. With k >= 32 the quotient is below
    // 2^31 / 2^32 and rounds to 0.
    const auto k = static_cast<uint32_t>(-exponent);
    uint32_t quotient = 0U;
    if (k < 32U) {
      quotient = scaled >> k;
      const uint32_t rest = scaled & ((1U << k) - 1U);
      const uint32_t half = 1U << (k - 1U);
      if (rest > half || (rest == half && (quotient & 1U) != 0U)) {
        quotient++;
      }
    }
    scaled = quotient;
  }

  // The text from its end, least significant digit first: two decimals, the point, and the
  // whole part with at least one digit (0.00); then doubled in decimal, which is exact for any
  // whole number a float can hold.
  char text[MAX_DIGITS + 1U];
  char *const end = text + sizeof text;
  char *first = end;
  for (unsigned decimal = 0U; decimal < 2U; ++decimal) {
    *--first = static_cast<char>('0' + scaled % 10U);
    scaled /= 10U;
  }
  *--first = '.';
  do {
    *--first = static_cast<char>('0' + scaled % 10U);
    scaled /= 10U;
  } while (scaled != 0U);
  for (uint32_t d = 0U; d < doublings; ++d) {
    unsigned carry = 0U;
    for (char *p = end; p != first;) {
      --p;
      if (*p == '.') {
        continue;
      }
      const unsigned twice = static_cast<unsigned>(*p - '0') * 2U + carry;
      carry = twice >= 10U ? 1U : 0U;
      *p = static_cast<char>('0' + twice - carry * 10U);
    }
    if (carry != 0U) {
      *--first = '1';
    }
  }
  put_chars(c, first, static_cast<size_t>(end - first));
}

// Starts a text in `out`; each part written ends it with a NUL.
text_cursor start(char *out, size_t size) {
  return text_cursor{out, size == 0U ? nullptr : out + size - 1U};
}

// The report's first two lines, up to the temperature's unit.
void put_report(text_cursor *c, float pressure, float temperature) {
  put_literal(c, "Pressure: ");
  put_hundredths(c, pressure);
  put_literal(c, " Pa\r\nTemperature: ");
  put_hundredths(c, temperature);
}

}  // namespace

void format_text(char *out, size_t size, const char *text) {
  text_cursor c = start(out, size);
  put_text(&c, text);
}

void format_chip_found(char *out, size_t size, const char *chip) {
  text_cursor c = start(out, size);
  put_literal(&c, "BMP280: found ");
  put_text(&c, chip);
  put_literal(&c, "\n");
}

void format_report(char *out, size_t size, float pressure, float temperature) {
  text_cursor c = start(out, size);
  put_report(&c, pressure, temperature);
  put_literal(&c, " C\r\n\r\n");
}

void format_report_humidity(char *out, size_t size, float pressure, float temperature,
                            float humidity) {
  text_cursor c = start(out, size);
  put_report(&c, pressure, temperature);
  put_literal(&c, " C\r\nHumidity: ");
  put_hundredths(&c, humidity);
  put_literal(&c, " %RH\r\n\r\n");
}

void format_hundredths(char *out, size_t size, float value) {
  text_cursor c = start(out, size);
  put_hundredths(&c, value);
}
