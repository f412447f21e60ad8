// The serial line's texts, formatted into a caller's buffer.
//
// Each function writes at most `size` bytes to `out`, always ends the text with a NUL (cutting it
// short when it does not fit; with `size` 0 nothing is written) and produces exactly what
// snprintf gives for the same format: "%.2f" of the float widened to double, "%s" of the text.
// Two implementations share this header: report_format.cpp (integer arithmetic only, no heap,
// a few hundred bytes) and report_format_libc.cpp (the C library's snprintf), chosen by the build.
#ifndef REPORT_FORMAT_H
#define REPORT_FORMAT_H

#include <stddef.h>

// A constant message, copied as it is.
void format_text(char *out, size_t size, const char *text);

// "BMP280: found %s\n" with `chip`.
void format_chip_found(char *out, size_t size, const char *chip);

// "Pressure: %.2f Pa\r\nTemperature: %.2f C\r\n\r\n".
void format_report(char *out, size_t size, float pressure, float temperature);

// The report with "Humidity: %.2f %%RH\r\n" after the temperature line.
void format_report_humidity(char *out, size_t size, float pressure, float temperature,
                            float humidity);

// "%.2f" of `value` alone: the nearest hundredth of the float's exact binary value, halfway
// cases to the even digit, "-" whenever the sign bit is set (so -0.001 gives -0.00), inf and nan
// spelled as the C library does.
void format_hundredths(char *out, size_t size, float value);

#endif  // REPORT_FORMAT_H
