// The serial line's texts through the C library's snprintf, kept for comparison with
// report_format.cpp: it brings the library's formatter, software double arithmetic and the
// library's heap use into the image.
#include <stdio.h>

#include "report_format.h"

void format_text(char *out, size_t size, const char *text) {
  (void)snprintf(out, size, "%s", text);
}

void format_chip_found(char *out, size_t size, const char *chip) {
  (void)snprintf(out, size, "BMP280: found %s\n", chip);
}

void format_report(char *out, size_t size, float pressure, float temperature) {
  (void)snprintf(out, size, "Pressure: %.2f Pa\r\nTemperature: %.2f C\r\n\r\n",
                 static_cast<double>(pressure), static_cast<double>(temperature));
}

void format_report_humidity(char *out, size_t size, float pressure, float temperature,
                            float humidity) {
  (void)snprintf(out, size,
                 "Pressure: %.2f Pa\r\nTemperature: %.2f C\r\nHumidity: %.2f %%RH\r\n\r\n",
                 static_cast<double>(pressure), static_cast<double>(temperature),
                 static_cast<double>(humidity));
}

void format_hundredths(char *out, size_t size, float value) {
  (void)snprintf(out, size, "%.2f", static_cast<double>(value));
}
