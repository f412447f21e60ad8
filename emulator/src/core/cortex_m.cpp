// The core's power-on, its hooks into Unicorn, the block hook (time, events, exceptions, idle
// skipping) and the run loop.
#include "core/cortex_m.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "regs/core.h"

namespace emu {
namespace {

using namespace regs::core;

constexpr uint32_t kVectorSp = 0, kVectorReset = 4;  // initial SP and reset vector
constexpr int kEventRounds = 64;  // events that cause events: rounds before giving up

volatile std::sig_atomic_t g_stop_requested = 0;

uint64_t mmio_read_cb(uc_engine *, uint64_t offset, unsigned size, void *user) {
  auto *r = static_cast<std::pair<CortexM *, unsigned> *>(user);
  return r->first->on_mmio_read(r->second, static_cast<uint32_t>(offset), size);
}
void mmio_write_cb(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto *r = static_cast<std::pair<CortexM *, unsigned> *>(user);
  r->first->on_mmio_write(r->second, static_cast<uint32_t>(offset), size, value);
}
void block_cb(uc_engine *, uint64_t address, uint32_t size, void *user) {
  static_cast<CortexM *>(user)->on_block(static_cast<uint32_t>(address), size);
}
void intr_cb(uc_engine *, uint32_t intno, void *user) {
  static_cast<CortexM *>(user)->on_interrupt(intno);
}
bool invalid_cb(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value,
                void *user) {
  return static_cast<CortexM *>(user)->on_invalid(type, static_cast<uint32_t>(address), size,
                                                  value);
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

CortexM::CortexM(Context &ctx, MmioBus &bus, SystemControl &control, CoreOptions options,
                 const MemoryLayout &layout)
    : ctx_(ctx), bus_(bus), control_(control), opt_(options), mem_(layout) {}

CortexM::~CortexM() {
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
}

void CortexM::request_stop() {
  g_stop_requested = 1;
}

bool CortexM::stop_requested() {
  return g_stop_requested != 0;
}

bool CortexM::power_on(const std::string &path, std::string &error) {
  if (!load_elf(path, image_, error)) {
    return false;
  }
  const MemoryLayout &m = mem_.layout();
  mem_.power_on(kRamJunkByte);
  for (const Segment &s : image_.segments) {
    const uint64_t end = static_cast<uint64_t>(s.load_address) + s.bytes.size();
    if (s.load_address < m.flash_base || end > static_cast<uint64_t>(m.flash_base) + m.flash_size) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "segment at 0x%08X (%zu bytes) lies outside the %u KB flash; the board "
                    "can only be flashed there",
                    s.load_address, s.bytes.size(), m.flash_size / 1024U);
      error = buf;
      return false;
    }
    std::memcpy(mem_.flash().data() + (s.load_address - m.flash_base), s.bytes.data(),
                s.bytes.size());
  }
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK ||
      uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK) {
    error = "cannot open a Unicorn Cortex-M4 core";
    return false;
  }
  // Flash and its boot alias share one buffer.
  uc_mem_map_ptr(uc_, m.flash_base, m.flash_size, UC_PROT_READ | UC_PROT_EXEC, mem_.flash().data());
  uc_mem_map_ptr(uc_, m.alias_base, m.flash_size, UC_PROT_READ | UC_PROT_EXEC, mem_.flash().data());
  uc_mem_map_ptr(uc_, m.ram_base, m.ram_size, UC_PROT_ALL, mem_.ram().data());
  for (unsigned id = 0; id < bus_.region_count(); ++id) {
    const Peripheral &p = bus_.region(id);
    regions_.push_back(std::make_unique<std::pair<CortexM *, unsigned>>(this, id));
    auto *ud = regions_.back().get();
    if (uc_mmio_map(uc_, p.base(), p.size(), mmio_read_cb, ud, mmio_write_cb, ud) != UC_ERR_OK) {
      error = std::string("cannot map ") + p.name();
      return false;
    }
  }
  prepare_fault_locate();
  uc_hook h = 0;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(block_cb), this, 1, 0);
  hooks_.push_back(h);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(intr_cb), this, 1, 0);
  hooks_.push_back(h);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(invalid_cb), this, 1, 0);
  hooks_.push_back(h);

  // Traps (entering one ends the run) from the vector table, so that an image without symbols
  // is judged the same; the symbols only name things.
  find_traps();
  if (const Symbol *s = find_symbol(image_, "Error_Handler")) {
    error_handler_lo_ = s->address;
    error_handler_hi_ = s->address + std::max<uint32_t>(s->size, 2U);
  }
  if (const Symbol *s = find_symbol(image_, "main")) {
    main_ = s->address;
  }
  flash_blocks_.assign(m.flash_size / 2, Block{});
  if (opt_.profile) {
    profile_ = std::make_unique<Profile>(image_);
  }

  // Reset: SP and PC from the vector table at 0.
  uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, mem_.flash().data() + kVectorSp, 4);
  std::memcpy(&pc, mem_.flash().data() + kVectorReset, 4);
  if ((pc & THUMB_BIT) == 0) {
    fault(FaultKind::invalid_jump, pc, "reset vector without the Thumb bit");
  }
  check_vector_table();
  raw_set_reg(UC_ARM_REG_MSP, sp);
  raw_set_reg(UC_ARM_REG_SP, sp);
  raw_set_reg(UC_ARM_REG_PC, pc | THUMB_BIT);
  ctx_.events_dirty = true;
  return true;
}

uint32_t CortexM::raw_reg(int id) {
  uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void CortexM::raw_set_reg(int id, uint32_t value) {
  uc_reg_write(uc_, id, &value);
}

void CortexM::fault(FaultKind kind, uint32_t address, const std::string &what) {
  ctx_.fault(kind, address, what, true);
}

void CortexM::finish() {
  finished_ = true;
  if (uc_ != nullptr) {
    uc_emu_stop(uc_);
  }
}

std::string CortexM::profile_report(uint64_t reports) {
  return profile_ ? profile_->report(reports) : std::string();
}

void CortexM::process_events() {
  for (int guard = 0; guard < kEventRounds; ++guard) {
    ctx_.events_dirty = false;
    bus_.advance();
    next_event_ = bus_.next_event();
    if (next_event_ > ctx_.now && !ctx_.events_dirty) {
      return;
    }
  }
}

void CortexM::pace() {
  const double emulated = to_ms(ctx_.now - run_start_) / 1000.0;
  const double ahead = emulated - (wall_now() - wall_start_);
  if (ahead > 0.002) {
    std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
  }
  next_pace_ = ctx_.now + kQuantaPerMs;
}

// A floating-point instruction, or FP state left by one, while CPACR grants no access: false
// when that ends the run.
bool CortexM::check_fpu_access(const Block &b, uint32_t address) {
  if ((b.flags & kBlockVfp) == 0 && (raw_reg(UC_ARM_REG_CONTROL) & CONTROL_FPCA) == 0) {
    return true;
  }
  const bool fresh = !ctx_.stop;
  fault(FaultKind::fpu_disabled, address,
        control_.fpu_fields_differ()
            ? "floating-point instruction while CPACR sets CP10 and CP11 differently "
              "(UNPREDICTABLE)"
            : "floating-point instruction while CPACR grants no access to CP10/CP11");
  if (fresh && ctx_.stop) {
    // The block has not run yet: its first floating-point instruction is the culprit. With none
    // in it, FPCA says one ran earlier, somewhere before this block.
    Fault &f = ctx_.faults.back();
    if ((b.flags & kBlockVfp) != 0) {
      f.pc = first_vfp_instruction(b);
    } else {
      f.imprecise = true;
    }
  }
  return false;
}

void CortexM::on_block(uint32_t address, uint32_t size) {
  if (locate_.replaying) {
    // The replay covers one block: leaving it means the fault did not come back.
    if (locate_.entered || address != locate_.block) {
      uc_emu_stop(uc_);
    }
    locate_.entered = true;
    return;
  }
  if (debug_.debugger != nullptr && debug_block(address, size)) {
    return;
  }
  ctx_.pc = address;
  Block &b = block(address, size);
  if ((b.flags & kBlockTrap) != 0) {
    for (const auto &t : traps_) {
      if (t.first == address) {
        fault(FaultKind::fault_handler, address, "entered " + t.second);
        break;
      }
    }
    finish();
    return;
  }
  if ((b.flags & kBlockMain) != 0 && !main_checked_) {
    main_checked_ = true;
    check_memory_at_main();
  }
  if (!bus_.watch(address)) {
    finish();
    return;
  }
  if (!control_.fpu_access() && !check_fpu_access(b, address)) {
    finish();
    return;
  }
  visit(b);
  if (ctx_.events_dirty || ctx_.now >= next_event_) {
    process_events();
  }
  if (ctx_.stop || g_stop_requested != 0) {
    finish();
    return;
  }
  if (ctx_.now >= end_time_) {
    finish();
    return;
  }
  if (control_.exception_pending()) {
    if (warp_exception_at(address)) {
      on_block(address, size);  // the visit the block gets when the handler returns to it
      return;
    }
    if (try_deliver(address)) {
      return;
    }
  }
  if (opt_.realtime && ctx_.now >= next_pace_) {
    pace();
  }
  ctx_.now += b.instructions * qpc_;
  stats_.instructions += b.instructions;
  save_block_entry(b);
  if (profile_) {
    profile_->executed(seq_, address, profile_->function_of(address, b.function), b.instructions,
                       active_exc_ != 0);
  }
}

// What the idle check and exception entry know of the core's state stops counting: the next
// idle proof starts afresh and the FP frame is read from the core again.
void CortexM::state_written() {
  fp_frame_seq_ = 0;
  cand_.stage = 0;
  snap_.seq = 0;
  locate_.regs_seq = 0;
}

void CortexM::run_until(Time end) {
  end_time_ = end;
  finished_ = false;
  state_written();  // registers and RAM may have been written between runs
  run_start_ = ctx_.now;
  next_pace_ = ctx_.now;
  wall_start_ = wall_now();
  while (!ctx_.stop && !finished_ && g_stop_requested == 0) {
    if (debug_.debugger != nullptr && !debug_serve()) {
      break;
    }
    if (asleep_) {
      sleep(sleep_at_);
      if (asleep_ || ctx_.stop || finished_) {
        break;
      }
    }
    const uint32_t pc = raw_reg(UC_ARM_REG_PC);
    const uc_err err = uc_emu_start(uc_, pc | THUMB_BIT, run_end_address(), 0, 0);
    if (debug_.debugger != nullptr) {
      debug_after_start();
    }
    if (ctx_.stop || finished_) {
      break;
    }
    if (debug_.halted && debug_.why != HaltReason::step && err == UC_ERR_OK) {
      continue;  // stopped for the debugger, not by the core
    }
    const uint32_t now_pc = raw_reg(UC_ARM_REG_PC);
    uint16_t prev = 0;
    uc_mem_read(uc_, now_pc - 2U, &prev, 2);
    if (err == UC_ERR_OK) {
      if (prev == THUMB_WFI) {
        wfe_ = false;
        sleep(now_pc - 2U);
      }
      continue;
    }
    if (err == UC_ERR_INSN_INVALID && (prev == THUMB_WFE || prev == THUMB_YIELD)) {
      raw_set_reg(UC_ARM_REG_PC, now_pc | THUMB_BIT);
      if (prev == THUMB_WFE) {
        wfe_ = true;
        sleep(now_pc - 2U);
      }
      continue;
    }
    fault(FaultKind::cpu_exception, now_pc, std::string("the core stopped: ") + uc_strerror(err));
  }
  stats_.wall_seconds += wall_now() - wall_start_;
  stats_.emulated = ctx_.now;
  locate_fault();
}

}  // namespace emu
