#include "context.h"

#include <algorithm>

namespace emu {

int exit_status(FaultKind kind) {
  switch (kind) {
    case FaultKind::none:
      return 0;
    case FaultKind::unmapped_access:
      return 10;
    case FaultKind::unmodelled_register:
      return 11;
    case FaultKind::flash_write:
      return 12;
    case FaultKind::invalid_jump:
      return 13;
    case FaultKind::fpu_disabled:
      return 14;
    case FaultKind::fault_handler:
      return 15;
    case FaultKind::error_handler:
      return 16;
    case FaultKind::hang:
      return 17;
    case FaultKind::cpu_exception:
      return 18;
    case FaultKind::clock_config:
      return 19;
    case FaultKind::baud_rate:
      return 20;
  }
  return 1;
}

const char *fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::none:
      return "none";
    case FaultKind::unmapped_access:
      return "unmapped-access";
    case FaultKind::unmodelled_register:
      return "unmodelled-peripheral";
    case FaultKind::flash_write:
      return "flash-write";
    case FaultKind::invalid_jump:
      return "invalid-jump";
    case FaultKind::fpu_disabled:
      return "fpu-disabled";
    case FaultKind::fault_handler:
      return "fault-handler";
    case FaultKind::error_handler:
      return "error-handler";
    case FaultKind::hang:
      return "hang";
    case FaultKind::cpu_exception:
      return "cpu-exception";
    case FaultKind::clock_config:
      return "clock-config";
    case FaultKind::baud_rate:
      return "baud-rate";
  }
  return "?";
}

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

std::string hex32(uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x00000000";
  for (int i = 9; i >= 2; --i) {
    s[static_cast<size_t>(i)] = kDigits[value & 0xFU];
    value >>= 4;
  }
  return s;
}

}  // namespace emu
