/*
 * Collects the run's verdicts in the shared Context, dropping repeated warnings and notes, and
 * formats 32-bit values as hex.
 */
#include "context.h"

#include <algorithm>

namespace emu {

// Faults that do not stop the run are still recorded after a stop.
void Context::fault(FaultKind kind, uint32_t address, const std::string &what, bool stop_run) {
  // The first stopping fault is the one that counts; later ones are its echoes.
  if (stop && stop_run) {
    return;
  }
  faults.push_back(Fault{kind, pc, address, what, now});
  if (stop_run) {
    stop = true;
  }
}

void Context::warn(const std::string &what) {
  if (std::find(warnings.begin(), warnings.end(), what) == warnings.end()) {
    warnings.push_back(what);
  }
}

void Context::note(const std::string &what) {
  if (std::find(notes.begin(), notes.end(), what) == notes.end()) {
    notes.push_back(what);
  }
}

std::string hex32(uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x00000000";
  // Fills from the last digit backwards, lowest nibble first; unused places keep their zeros.
  for (int i = 9; i >= 2; --i) {
    s[static_cast<size_t>(i)] = kDigits[value & 0xFU];
    value >>= 4;
  }
  return s;
}

}  // namespace emu
