// A scenario on the emulated board: the board options that stand for it.
#ifndef EMULATOR_BOARD_SCENARIO_H
#define EMULATOR_BOARD_SCENARIO_H

#include "board.h"
#include "scenario.h"

namespace emu {

// The scenario's setup (scenario::setup) as board options: the chip, its address, its values,
// its fault rules, the wire's and the board's faults. Image, trace and echo are left to the caller.
Options board_options(const scenario::Scenario &s, const scenario::RunOptions &run);

}  // namespace emu

#endif  // EMULATOR_BOARD_SCENARIO_H
