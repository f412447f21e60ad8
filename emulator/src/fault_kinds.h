// Every kind of fault the emulator reports, in one table: its exit status, the name the summary
// prints, the line `--help` gives, and whether it stops the run.
#ifndef EMULATOR_FAULT_KINDS_H
#define EMULATOR_FAULT_KINDS_H

#include <cstdint>
#include <span>
#include <string>

namespace emu {

// Why a run stopped (or, for the non-stopping kinds, what it is flagged with).
enum class FaultKind : uint8_t {
  none,
  unmapped_access,      // load or store outside flash, RAM and the modelled peripherals
  unmodelled_register,  // a peripheral block or register the emulator does not model
  flash_write,          // a store into flash
  invalid_jump,         // instruction fetch from an address that holds no code
  fpu_disabled,         // floating point used while CPACR grants no access
  fault_handler,        // a fault handler or Default_Handler was entered
  error_handler,        // Error_Handler reached its endless loop with interrupts masked
  hang,                 // the core waits for ever: nothing can wake it
  cpu_exception,        // undefined instruction or another exception the core raised
  clock_config,         // clock tree outside the chip's limits (flash latency, VOS, PLL)
  baud_rate,            // USART1 not at the expected baud rate and frame (run continues)
  start_up,             // vector table, initial SP, .data/.bss at main not as the image needs
  peripheral_config,    // a peripheral set up against the reference manual's rules
  pin_mismatch,         // I2C1 or USART1 not on the board's pins (run continues)
};

struct FaultKindInfo {
  FaultKind kind;
  int exit_status;
  const char *name;
  const char *help;  // for `--help`; empty for none
  bool stops_run;
};

// One row per kind, in the order of the enumeration.
std::span<const FaultKindInfo> fault_kinds();
const FaultKindInfo &fault_info(FaultKind kind);

int exit_status(FaultKind kind);
const char *fault_name(FaultKind kind);
// The exit statuses of the fault kinds, one "  NN  help" line each, for `--help`.
std::string fault_exit_status_help();

}  // namespace emu

#endif  // EMULATOR_FAULT_KINDS_H
