/*
 * Holds one constant table that gives each fault kind its exit status, name, help text and whether
 * it stops the run. The enumeration value is the index of the row, which is checked at compile
 * time, so fault_info can read the row directly; exit_status and fault_name go through fault_info.
 * Nothing here changes at run time.
 */
#include "fault_kinds.h"

#include <array>
#include <cstdio>

namespace emu {
namespace {

constexpr std::array<FaultKindInfo, 15> kFaultKinds{{
    {FaultKind::none, 0, "none", "", false},
    {FaultKind::unmapped_access, 10, "unmapped-access",
     "load or store outside flash, RAM and the modelled peripherals", true},
    {FaultKind::unmodelled_register, 11, "unmodelled-peripheral",
     "access to a peripheral or register that is not modelled", true},
    {FaultKind::flash_write, 12, "flash-write", "store into flash", true},
    {FaultKind::invalid_jump, 13, "invalid-jump", "jump to an invalid address", true},
    {FaultKind::fpu_disabled, 14, "fpu-disabled", "FPU used while CPACR grants no access", true},
    {FaultKind::fault_handler, 15, "fault-handler", "fault handler or Default_Handler entered",
     true},
    {FaultKind::error_handler, 16, "error-handler",
     "stopped inside Error_Handler (interrupts masked, endless loop)", true},
    {FaultKind::hang, 17, "hang", "endless loop that nothing can end", true},
    {FaultKind::cpu_exception, 18, "cpu-exception", "undefined instruction or other core exception",
     true},
    {FaultKind::clock_config, 19, "clock-config",
     "clock tree outside the chip's limits (PLL, SYSCLK, APB, flash latency, VOS)", true},
    {FaultKind::baud_rate, 20, "baud-rate",
     "USART1 baud rate beyond what a receiver at the console rate tolerates (3.75 % at 16x "
     "oversampling, 2.5 % at 8x), or not 8N1 (the run goes on)",
     false},
    {FaultKind::start_up, 21, "start-up",
     "vector table, initial stack pointer, .data or .bss not as the image needs them", true},
    {FaultKind::peripheral_config, 22, "peripheral-config",
     "a peripheral configured against the reference manual (I2C timing, TRISE, CCR)", true},
    {FaultKind::pin_mismatch, 23, "pin-mismatch",
     "I2C1 or USART1 TX not on the board's pins as their function (the run goes on)", false},
}};

// Fails the build when a row is moved or left out in the middle, or when the array is longer than
// its rows, as the filler rows have kind 0. A kind appended to the enumeration needs a row as
// well, or it reads as kUnknown.
constexpr bool rows_in_order() {
  for (size_t i = 0; i < kFaultKinds.size(); ++i) {
    if (static_cast<size_t>(kFaultKinds[i].kind) != i) {
      return false;
    }
  }
  return true;
}
static_assert(rows_in_order(), "one row per FaultKind, in the order of the enumeration");

// Stands in for a value beyond the table. Its status 1 is distinct from those of the rows, 0 and
// 10 to 23.
constexpr FaultKindInfo kUnknown{FaultKind::none, 1, "?", "", true};

}  // namespace

std::span<const FaultKindInfo> fault_kinds() {
  return kFaultKinds;
}

const FaultKindInfo &fault_info(FaultKind kind) {
  const auto i = static_cast<size_t>(kind);
  if (i < kFaultKinds.size()) {
    return kFaultKinds[i];
  }
  return kUnknown;
}

int exit_status(FaultKind kind) {
  return fault_info(kind).exit_status;
}

const char *fault_name(FaultKind kind) {
  return fault_info(kind).name;
}

std::string fault_exit_status_help() {
  std::string s;
  for (const FaultKindInfo &k : kFaultKinds) {
    if (k.kind == FaultKind::none) {
      continue;
    }
    // The help text, six characters before it and the newline must stay under 160, or snprintf
    // cuts off the line end. The longest row, baud-rate, takes 148.
    char buf[160];
    std::snprintf(buf, sizeof buf, "  %2d  %s\n", k.exit_status, k.help);
    s += buf;
  }
  return s;
}

}  // namespace emu
