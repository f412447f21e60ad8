// The core's side of a debugger: holding the core halted, breakpoints as code hooks on their
// exact addresses (flash is never patched), single steps, the look for Ctrl-C between blocks, and
// registers and memory as the debugger sees them.
//
// Time: a block is charged in full when it starts. When the core halts inside one, the
// instructions that did not run are given back, unless the block already touched a peripheral
// (the models then saw the later time, and time must not run backwards for them); the block is
// then charged a few cycles twice.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/cortex_m.h"
#include "regs/core.h"

namespace emu {
namespace {

using regs::core::THUMB_BIT;

constexpr uint32_t kNoAddress = 0xFFFFFFFFU;
constexpr uint32_t kPollBlocks = 256;  // blocks between two looks at the wall clock
constexpr double kPollSeconds = 0.02;  // wall time between two looks for Ctrl-C

void breakpoint_cb(uc_engine *, uint64_t address, uint32_t, void *user) {
  static_cast<CortexM *>(user)->on_breakpoint(static_cast<uint32_t>(address),
                                              HaltReason::breakpoint);
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The bytes of [address, address + n) that fall into [base, base + size): how many, from where.
size_t inside(uint32_t address, size_t n, uint32_t base, uint32_t size) {
  if (address < base || address - base >= size) {
    return 0;
  }
  return std::min<size_t>(n, size - (address - base));
}

// The RAM or flash bytes (flash at either of its addresses) from `address` on that a debugger
// reaches directly, at most n: how many (0: none), and where they are.
struct Direct {
  size_t n = 0;
  bool flash = false;
  uint32_t offset = 0;  // into the RAM or flash contents
};
Direct direct(const MemoryLayout &m, uint32_t address, size_t n) {
  if (const size_t k = inside(address, n, m.ram_base, m.ram_size); k > 0) {
    return {k, false, address - m.ram_base};
  }
  if (const size_t k = inside(address, n, m.flash_base, m.flash_size); k > 0) {
    return {k, true, address - m.flash_base};
  }
  if (const size_t k = inside(address, n, m.alias_base, m.flash_size); k > 0) {
    return {k, true, address - m.alias_base};
  }
  return {};
}

}  // namespace

// The model whose register block holds `address`, from the bus's one table; null where none does.
Peripheral *CortexM::peripheral_at(uint32_t address) {
  for (unsigned i = 0; i < bus_.region_count(); ++i) {
    Peripheral &p = bus_.region(i);
    if (inside(address, 1, p.base(), p.size()) > 0) {
      return &p;
    }
  }
  return nullptr;
}

void CortexM::attach_debugger(Debugger *debugger) {
  debug_.debugger = debugger;
  debug_.halted = debugger != nullptr;
  debug_.why = HaltReason::attach;
}

uint32_t CortexM::reg(int id) {
  const uint32_t v = raw_reg(id);
  return id == UC_ARM_REG_PC ? v & ~THUMB_BIT : v;
}

void CortexM::set_reg(int id, uint32_t value) {
  if (id == UC_ARM_REG_PC) {
    value |= THUMB_BIT;  // the core only runs Thumb code
  }
  raw_set_reg(id, value);
  state_written();
  if (id == UC_ARM_REG_XPSR) {
    raw_set_reg(UC_ARM_REG_APSR_NZCV,
                raw_reg(UC_ARM_REG_APSR_NZCV));  // rebuilds the core's mode flags
  }
}

size_t CortexM::read(uint32_t address, uint8_t *out, size_t n) {
  const MemoryLayout &m = mem_.layout();
  size_t done = 0;
  while (done < n) {
    const uint32_t a = address + static_cast<uint32_t>(done);
    if (const Direct d = direct(m, a, n - done); d.n > 0) {
      std::memcpy(out + done, (d.flash ? mem_.flash() : mem_.ram()).data() + d.offset, d.n);
      done += d.n;
      continue;
    }
    // A peripheral register, read whole through its model as the core would read it.
    Peripheral *const found = peripheral_at(a);
    if (found == nullptr) {
      break;
    }
    Peripheral &p = *found;
    const uint32_t offset = (a - p.base()) & ~3U;
    const Context::Verdicts before = ctx_.verdicts();
    const uint32_t v = p.read(offset, 4);
    if (ctx_.faulted_since(before)) {
      // The core would fault here; the debugger only learns that the address cannot be read.
      ctx_.take_back(before);
      break;
    }
    if (ctx_.changed_since(before)) {
      ctx_.warn("debugger read of " + p.register_name(offset) +
                " acted on the model as a core read does (flags such a read clears are cleared)");
      if (ctx_.warnings.size() != before.warnings) {
        std::fprintf(stderr, "board-emulator: warning: %s\n", ctx_.warnings.back().c_str());
      }
    }
    for (uint32_t byte = a & 3U; byte < 4 && done < n; ++byte) {
      out[done++] = static_cast<uint8_t>(v >> (8U * byte));
    }
  }
  return done;
}

bool CortexM::write(uint32_t address, const uint8_t *in, size_t n) {
  const MemoryLayout &m = mem_.layout();
  state_written();
  size_t done = 0;
  while (done < n) {
    const uint32_t a = address + static_cast<uint32_t>(done);
    if (const Direct d = direct(m, a, n - done); d.n > 0) {
      std::memcpy((d.flash ? mem_.flash() : mem_.ram()).data() + d.offset, in + done, d.n);
      if (d.flash) {
        // A debugger programs flash: the translated code and the decoded blocks are stale.
        for (const uint64_t base : {m.flash_base, m.alias_base}) {
          uc_ctl_remove_cache(uc_, base + d.offset, base + d.offset + d.n);
        }
        std::fill(flash_blocks_.begin(), flash_blocks_.end(), Block{});
        warp_ops_.clear();
      }
      done += d.n;
      continue;
    }
    Peripheral *const found = peripheral_at(a);
    if (found == nullptr) {
      return false;
    }
    // One register at a time: a whole word, or a byte or halfword merged as a narrow store is.
    Peripheral &p = *found;
    const uint32_t offset = (a - p.base()) & ~3U;
    const unsigned shift = 8U * (a & 3U);
    const size_t width =
        (a & 3U) == 0 && n - done >= 4 ? 4 : ((a & 1U) == 0 && n - done >= 2 ? 2 : 1);
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      v |= static_cast<uint32_t>(in[done + i]) << (8U * i);
    }
    // A fault of the access is the debugger's error, not the core's: whatever the model records
    // (the merge of a narrow store reads the register too) is taken back and the write refused.
    const Context::Verdicts before = ctx_.verdicts();
    if (width < 4) {
      const uint32_t mask = (width == 1 ? 0xFFU : 0xFFFFU) << shift;
      v = (p.narrow_store_base(offset) & ~mask) | ((v << shift) & mask);
    }
    if (!ctx_.faulted_since(before)) {
      p.write(offset, static_cast<unsigned>(width), v);
    }
    if (ctx_.faulted_since(before)) {
      ctx_.take_back(before);
      return false;
    }
    done += width;
  }
  return true;
}

bool CortexM::breakpoint(uint32_t address, bool set) {
  address &= ~THUMB_BIT;
  const auto it = debug_.breakpoints.find(address);
  if (set) {
    if (it != debug_.breakpoints.end()) {
      return true;
    }
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(breakpoint_cb), this, address,
                    address) != UC_ERR_OK) {
      return false;
    }
    debug_.breakpoints.emplace(address, h);
  } else {
    if (it == debug_.breakpoints.end()) {
      return true;
    }
    uc_hook_del(uc_, it->second);
    debug_.breakpoints.erase(it);
  }
  // Code translated before the hook existed (or after it went) does not call it (or still does).
  uc_ctl_remove_cache(uc_, address, static_cast<uint64_t>(address) + 4U);
  return true;
}

uint32_t CortexM::instructions_from(uint32_t from, uint32_t block, uint32_t size) {
  uint32_t n = 0;
  if (from < block || from - block >= size) {
    return 0;
  }
  for (uint32_t pc = from; pc < block + size; ++n) {
    bool vfp = false;
    pc += fetch(pc, vfp);
  }
  return n;
}

void CortexM::on_breakpoint(uint32_t address, HaltReason why) {
  if (debug_.debugger == nullptr || finished_ || ctx_.stop || debug_.halted) {
    return;
  }
  if (why == HaltReason::breakpoint && address == debug_.skip) {
    debug_.skip = kNoAddress;  // the instruction the core resumed on
    return;
  }
  if (reg(UC_ARM_REG_PC) != address) {
    return;  // the block hook already sent the core elsewhere (an exception entry)
  }
  give_back_from(address);
  debug_.halted = true;
  debug_.why = why;
  uc_emu_stop(uc_);
}

void CortexM::give_back_from(uint32_t address) {
  if (stats_.instructions > debug_.block_instructions && mmio_accesses_ == debug_.block_mmio) {
    const uint32_t n = instructions_from(address, debug_.block, debug_.block_size);
    ctx_.now -= n * qpc_;
    stats_.instructions -= n;
  }
}

uint64_t CortexM::run_end_address() const {
  return debug_.stepping ? debug_.step_next : kNoUntil;
}

bool CortexM::debug_block(uint32_t address, uint32_t size) {
  if (debug_.stepping && debug_.step_blocks++ > 0) {
    uc_emu_stop(uc_);  // the stepped instruction left its block: it is done
    return true;
  }
  if (address != debug_.skip) {
    debug_.skip = kNoAddress;
  }
  debug_.block = address;
  debug_.block_size = size;
  debug_.block_instructions = stats_.instructions;
  debug_.block_mmio = mmio_accesses_;
  if (++debug_.poll_blocks < kPollBlocks) {
    return false;
  }
  debug_.poll_blocks = 0;
  const double now = wall_now();
  if (now < debug_.next_poll) {
    return false;
  }
  debug_.next_poll = now + kPollSeconds;
  if (!debug_.debugger->interrupt_requested()) {
    return false;
  }
  debug_.halted = true;
  debug_.why = HaltReason::interrupt;
  uc_emu_stop(uc_);
  return true;
}

bool CortexM::debug_serve() {
  if (!debug_.halted) {
    return true;
  }
  const double halted_at = wall_now();
  const Resume r = debug_.debugger->halted(*this, debug_.why);
  // Halted time counts neither for real-time pacing nor for the speed figure.
  wall_start_ += wall_now() - halted_at;
  debug_.halted = false;
  debug_.next_poll = 0;
  debug_.skip = reg(UC_ARM_REG_PC);
  switch (r) {
    case Resume::kill:
      finished_ = true;
      return false;
    case Resume::detach:
      while (!debug_.breakpoints.empty()) {
        breakpoint(debug_.breakpoints.begin()->first, false);
      }
      debug_.debugger = nullptr;
      break;
    case Resume::step: {
      // One instruction: the core stops where it falls through to, or on entering any other
      // block (a branch, an exception entry or return). The fall-through is Unicorn's own end
      // address, not a code hook: inside an IT block a hook's stop is not taken until the
      // block's end, so the rest of the block would run and the core be reported where the
      // hook was, and Unicorn's instruction count takes an IT block as one. The end address
      // stops between any two instructions with the IT state kept in xPSR, and the next run
      // goes on from there as free running would. Unicorn builds the end address into the code
      // it translates, so the translations around it are dropped before and after the step.
      const uint32_t pc = reg(UC_ARM_REG_PC);
      bool vfp = false;
      debug_.step_from = pc;
      debug_.step_next = pc + fetch(pc, vfp);
      uc_ctl_remove_cache(uc_, pc, static_cast<uint64_t>(debug_.step_next) + 4U);
      debug_.stepping = true;
      debug_.step_blocks = 0;
      break;
    }
    case Resume::go:
      break;
  }
  return true;
}

void CortexM::debug_after_start() {
  if (!debug_.stepping) {
    return;
  }
  debug_.stepping = false;
  uc_ctl_remove_cache(uc_, debug_.step_from, static_cast<uint64_t>(debug_.step_next) + 4U);
  if (!debug_.halted && reg(UC_ARM_REG_PC) == debug_.step_next && debug_.step_blocks <= 1) {
    give_back_from(debug_.step_next);  // stopped at the end address, inside the block
  }
  if (!debug_.halted) {
    debug_.halted = true;
    debug_.why = HaltReason::step;
  }
}

}  // namespace emu
