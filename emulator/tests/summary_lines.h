// The summary's core and supply lines read back into their figures.
#ifndef EMULATOR_TESTS_SUMMARY_LINES_H
#define EMULATOR_TESTS_SUMMARY_LINES_H

#include <cstdio>
#include <string>

namespace emu_test {

// The line of `summary` that starts with "  <key>:", without its newline; "" when there is none.
inline std::string summary_line(const std::string &summary, const std::string &key) {
  // The newline in the pattern ties the key to a line start, so a key on the summary's very first
  // line is not found.
  size_t at = summary.find("\n  " + key + ":");
  if (at == std::string::npos) return "";
  ++at;
  // For a last line without a newline, find gives npos, and npos - at is still long enough for
  // substr to run to the end.
  return summary.substr(at, summary.find('\n', at) - at);
}

struct CoreLine {
  bool found = false;
  double ran_pct = 0, asleep_pct = 0;
};
inline CoreLine core_line(const std::string &summary) {
  CoreLine c;
  // An empty line makes sscanf return EOF, not 2, so found stays false.
  c.found =
      std::sscanf(summary_line(summary, "core").c_str(),
                  "  core: ran %lf %% of the time, asleep %lf %%", &c.ran_pct, &c.asleep_pct) == 2;
  return c;
}

struct SupplyLine {
  bool found = false;
  double average_ma = 0, run_ma = 0, sleep_ma = 0, hclk_mhz = 0;
  std::string clocked;    // "GPIOA, GPIOB", "no peripheral"
  std::string datasheet;  // "DS9716"
};
inline SupplyLine supply_line(const std::string &summary) {
  SupplyLine s;
  char clocked[200] = {};
  char datasheet[32] = {};
  const std::string line = summary_line(summary, "supply");
  // sscanf does not report a mismatch after its last conversion, so the tail is checked
  // separately.
  s.found =
      line.ends_with(", see README)") &&
      std::sscanf(line.c_str(),
                  "  supply: about %lf mA on average (estimate: run %lf mA, sleep %lf mA at a "
                  "mean HCLK of %lf MHz with %199[^;]; typical figures of %31[^,], see README)",
                  &s.average_ma, &s.run_ma, &s.sleep_ma, &s.hclk_mhz, clocked, datasheet) == 6;
  s.clocked = clocked;
  // The scan stops at the semicolon, so "GPIOA, GPIOB clocked" becomes "GPIOA, GPIOB"; without the
  // suffix found is false even if all six conversions succeeded.
  if (s.clocked.ends_with(" clocked")) {
    s.clocked.resize(s.clocked.size() - std::string(" clocked").size());
  } else {
    s.found = false;
  }
  s.datasheet = datasheet;
  return s;
}

}  // namespace emu_test

#endif  // EMULATOR_TESTS_SUMMARY_LINES_H
