// Stepping changes nothing: an image run freely and the same image stepped one instruction at a
// time through the debug port must pass through the same states. The free run halts at
// breakpoints (never inside an IT block, where the core takes no breakpoint), the stepped run
// after every instruction; at every breakpoint hit the stepped run must have been at the same
// address after the same number of instructions with the same registers and flags.
//
// Up to the first exception, that is: a pending interrupt is taken between blocks, and a
// stepped core ends its block after every instruction, so it may take an interrupt a few
// instructions earlier than a free one (both are instruction boundaries where the chip could
// take it). From there on the runs are held to the same serial bytes and bus traffic.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "board_config.h"
#include "elf_image.h"
#include "image_functions.h"

namespace {

using emu::Board;
using emu::HaltReason;
using emu::Resume;

constexpr std::array<int, 18> kRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,     UC_ARM_REG_R3, UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,   UC_ARM_REG_R7,     UC_ARM_REG_R8, UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11,  UC_ARM_REG_R12,    UC_ARM_REG_SP, UC_ARM_REG_LR,
    UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK};
const std::array<const char *, 18> kNames = {"r0",  "r1", "r2", "r3", "r4",   "r5",
                                             "r6",  "r7", "r8", "r9", "r10",  "r11",
                                             "r12", "sp", "lr", "pc", "xpsr", "primask"};

struct State {
  uint64_t instructions;
  std::array<uint32_t, 18> regs;
};

State state_of(emu::DebugPort &port) {
  State s{port.stats().instructions, {}};
  for (size_t i = 0; i < kRegs.size(); ++i) {
    s.regs[i] = port.reg(kRegs[i]);
  }
  return s;
}

// Halts at every address of `stops` and records the state there, until `limit` instructions.
class FreeRun final : public emu::Debugger {
 public:
  FreeRun(std::set<uint32_t> stops, uint64_t limit) : stops_(std::move(stops)), limit_(limit) {}
  std::vector<State> hits;
  Resume halted(emu::DebugPort &port, HaltReason why) override {
    if (why == HaltReason::attach) {
      for (const uint32_t a : stops_) {
        EXPECT_TRUE(port.breakpoint(a, true)) << std::hex << a;
      }
      return Resume::go;
    }
    if (why != HaltReason::breakpoint) {
      ADD_FAILURE() << "the free run halted for another reason than a breakpoint";
      return Resume::kill;
    }
    hits.push_back(state_of(port));
    return port.stats().instructions < limit_ ? Resume::go : Resume::kill;
  }
  bool interrupt_requested() override { return false; }

 private:
  std::set<uint32_t> stops_;
  uint64_t limit_;
};

// Steps from reset on and records the state after every step, until `limit` instructions.
class SteppedRun final : public emu::Debugger {
 public:
  SteppedRun(uint64_t limit, std::set<uint32_t> calls) : limit_(limit), calls_(std::move(calls)) {}
  // The entries of `calls` in thread mode, in order.
  std::vector<State> entries;
  // By instruction count and address: an exception entry moves the core without an instruction.
  std::map<std::pair<uint64_t, uint32_t>, State> states;
  uint64_t steps = 0;
  uint64_t longest_step = 0;  // instructions run by one step
  Resume halted(emu::DebugPort &port, HaltReason why) override {
    if (why != HaltReason::attach && why != HaltReason::step) {
      ADD_FAILURE() << "the stepped run halted for another reason than a step";
      return Resume::kill;
    }
    const State s = state_of(port);
    if (why == HaltReason::step) {
      longest_step = std::max(longest_step, s.instructions - last_);
    }
    last_ = s.instructions;
    if (calls_.count(s.regs[15]) != 0U && (s.regs[16] & 0x1FFU) == 0U) {
      entries.push_back(s);
    }
    states.emplace(std::pair{s.instructions, s.regs[15]}, s);
    ++steps;
    return s.instructions < limit_ ? Resume::step : Resume::kill;
  }
  bool interrupt_requested() override { return false; }

 private:
  uint64_t limit_;
  std::set<uint32_t> calls_;
  uint64_t last_ = 0;
};

struct Runs {
  std::unique_ptr<Board> free_board, stepped_board;
  std::unique_ptr<FreeRun> free;
  std::unique_ptr<SteppedRun> stepped;
};

Runs run_both(const std::string &image, const std::set<uint32_t> &stops, uint64_t limit,
              double seconds, const std::set<uint32_t> &calls = {}) {
  Runs r;
  emu::Options opt;
  opt.image = image;
  opt.address = BOARD_SENSOR_ADDRESS7;
  std::string error;
  r.free_board = std::make_unique<Board>(opt);
  r.stepped_board = std::make_unique<Board>(opt);
  EXPECT_TRUE(r.free_board->power_on(error)) << error;
  EXPECT_TRUE(r.stepped_board->power_on(error)) << error;
  r.free = std::make_unique<FreeRun>(stops, limit);
  r.stepped = std::make_unique<SteppedRun>(limit, calls);
  const auto quanta = static_cast<emu::Time>(seconds * static_cast<double>(emu::kQuantaPerSecond));
  r.free_board->attach_debugger(r.free.get());
  r.free_board->run(quanta);
  r.stepped_board->attach_debugger(r.stepped.get());
  r.stepped_board->run(quanta);
  return r;
}

constexpr uint32_t kIpsrMask = 0x1FFU;

// The instruction count at which either run first entered an exception (none: the largest).
uint64_t first_exception(const Runs &r) {
  uint64_t first = UINT64_MAX;
  for (const State &hit : r.free->hits) {
    if ((hit.regs[16] & kIpsrMask) != 0U) {
      first = std::min(first, hit.instructions);
      break;
    }
  }
  for (const auto &[key, s] : r.stepped->states) {
    if ((s.regs[16] & kIpsrMask) != 0U) {
      first = std::min(first, key.first);
      break;
    }
  }
  return first;
}

// Every breakpoint hit of the free run before the first exception against the stepped run's
// state there.
void expect_same_states(const Runs &r, size_t at_least) {
  const uint64_t until = first_exception(r);
  size_t compared = 0;
  for (const State &hit : r.free->hits) {
    if (hit.instructions >= until) {
      break;
    }
    const auto it = r.stepped->states.find({hit.instructions, hit.regs[15]});
    ASSERT_NE(it, r.stepped->states.end())
        << "stepping never reached 0x" << std::hex << hit.regs[15] << std::dec << " after "
        << hit.instructions << " instructions, where the free run was";
    for (size_t i = 0; i < kRegs.size(); ++i) {
      ASSERT_EQ(it->second.regs[i], hit.regs[i])
          << kNames[i] << " at 0x" << std::hex << hit.regs[15] << std::dec << " after "
          << hit.instructions << " instructions";
    }
    ++compared;
  }
  EXPECT_GE(compared, at_least) << "too few comparisons to show anything";
}

// The IT instructions of the probe's Reset_Handler and what follows each block (the probe's
// blocks hold 16-bit instructions only): every IT form under every condition.
std::set<uint32_t> it_block_edges(const emu::ElfImage &image) {
  std::set<uint32_t> stops;
  const emu::Symbol *fn = emu::find_symbol(image, "Reset_Handler");
  if (fn == nullptr) {
    return stops;
  }
  const uint32_t begin = fn->address & ~1U;
  for (const emu::Segment &seg : image.segments) {
    for (size_t i = 0; i + 1 < seg.bytes.size(); i += 2) {
      const auto at = seg.load_address + static_cast<uint32_t>(i);
      if (at < begin || at >= begin + fn->size) {
        continue;
      }
      const uint32_t hw = seg.bytes[i] | (static_cast<uint32_t>(seg.bytes[i + 1]) << 8U);
      if ((hw & 0xFF00U) == 0xBF00U && (hw & 0x000FU) != 0U) {  // IT with a non-zero mask
        stops.insert(at);
        // The block's length is the mask's position: IT holds 1 to 4 16-bit instructions here.
        const uint32_t mask = hw & 0xFU;
        const uint32_t n = (mask & 1U) != 0U   ? 4U
                           : (mask & 2U) != 0U ? 3U
                           : (mask & 4U) != 0U ? 2U
                                               : 1U;
        stops.insert(at + 2U + 2U * n);
      }
    }
  }
  return stops;
}

TEST(Lockstep, EveryItFormSteppedLeavesWhatFreeRunningLeaves) {
  const std::string image = std::string(PROBE_DIR) + "/probe_it_blocks.elf";
  emu::ElfImage elf;
  std::string error;
  ASSERT_TRUE(emu::load_elf(image, elf, error)) << error;
  const std::set<uint32_t> stops = it_block_edges(elf);
  // Each condition's four IT instructions and the instruction after its last block.
  ASSERT_EQ(stops.size(), 14U * 5U) << "the probe's IT blocks were not found";
  const Runs r = run_both(image, stops, 100000, 1.0);
  // 16 flag patterns, 14 conditions, at each of the five.
  expect_same_states(r, 16U * 14U * 5U);
  // Every instruction a step of its own, the IT instructions and those inside a block too.
  EXPECT_EQ(r.stepped->longest_step, 1U);
}

// The entries of the firmware's own calls into its HAL, driver and writer, in thread mode, with
// their arguments: the same calls in the same order with the same arguments, stepped or not.
void expect_same_calls(const Runs &r, const std::set<uint32_t> &calls, const emu::ElfImage &elf) {
  std::vector<const State *> free_entries;
  for (const State &hit : r.free->hits) {
    if (calls.count(hit.regs[15]) != 0U && (hit.regs[16] & kIpsrMask) == 0U) {
      free_entries.push_back(&hit);
    }
  }
  ASSERT_EQ(r.stepped->entries.size(), free_entries.size());
  for (size_t i = 0; i < free_entries.size(); ++i) {
    const State &f = *free_entries[i];
    const State &s = r.stepped->entries[i];
    ASSERT_EQ(s.regs[15], f.regs[15])
        << "call " << i << ": stepped " << emu::symbolize(elf, s.regs[15]) << ", free "
        << emu::symbolize(elf, f.regs[15]);
    for (size_t a = 0; a < 4; ++a) {
      EXPECT_EQ(s.regs[a], f.regs[a])
          << "argument r" << a << " of call " << i << " to " << emu::symbolize(elf, f.regs[15]);
    }
  }
}

TEST(Lockstep, TheImageSteppedThroughStartUpAndItsFirstReading) {
  emu::ElfImage elf;
  std::string error;
  ASSERT_TRUE(emu::load_elf(FW_IMAGE, elf, error)) << error;
  // Every function's entry: none lies inside an IT block.
  std::set<uint32_t> stops;
  for (const emu::Symbol &s : elf.symbols) {
    if (s.function && s.size > 0) {
      stops.insert(s.address & ~1U);
    }
  }
  // The calls whose arguments must match. The reading, the report, the bus read and the error
  // stop are functions in every build; the link may inline the others into their callers, whose
  // entries stay stops.
  const std::set<std::string> always = {"bmp280_read_float", "uartx_write_text", "HAL_I2C_Mem_Read",
                                        "Error_Handler"};
  std::set<uint32_t> calls;
  for (const char *name : {"HAL_RCC_OscConfig", "HAL_RCC_ClockConfig", "HAL_I2C_Init",
                           "HAL_UART_Init", "bmp280_init", "bmp280_read_float", "HAL_I2C_Mem_Read",
                           "HAL_I2C_Mem_Write", "uartx_write_text", "Error_Handler"}) {
    const emu::Symbol *s = emu_test::find_function(elf, name);
    if (s == nullptr && always.count(name) == 0U) {
      continue;
    }
    ASSERT_NE(s, nullptr) << name;
    calls.insert(s->address & ~1U);
  }
  const emu::Symbol *read = emu_test::find_function(elf, "bmp280_read_float");
  const emu::Symbol *report = emu_test::find_function(elf, "uartx_write_text");
  const Runs r = run_both(FW_IMAGE, stops, 3000000, 0.3, calls);
  expect_same_states(r, 10);
  expect_same_calls(r, calls, elf);
  // The runs went through the first reading and its report.
  size_t readings = 0, texts = 0;
  for (const State &e : r.stepped->entries) {
    readings += e.regs[15] == (read->address & ~1U) ? 1U : 0U;
    texts += e.regs[15] == (report->address & ~1U) ? 1U : 0U;
  }
  EXPECT_GE(readings, 1U) << "the runs ended before the first reading";
  EXPECT_GE(texts, 2U) << "the announcement and the first report";
  EXPECT_FALSE(r.free_board->output().empty());
  EXPECT_EQ(r.stepped_board->output(), r.free_board->output());
}

}  // namespace
