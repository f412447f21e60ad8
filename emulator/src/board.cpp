// The board: the core, flash and RAM, the peripheral models wired to each other and to the
// sensor, and the run loop. The parts the run loop calls on live in files of their own (see
// board.h).
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bmp280_model.h"
#include "regs/core.h"
#include "regs/stm32f401.h"

namespace emu {
namespace {

using namespace regs::core;
using regs::stm32f401::BOOT_ALIAS;

constexpr uint32_t kFlashBase = regs::stm32f401::FLASH_MEMORY;
constexpr uint32_t kFlashSize = regs::stm32f401::FLASH_MEMORY_SIZE;
constexpr uint32_t kRamBase = regs::stm32f401::SRAM;
constexpr uint32_t kRamSize = regs::stm32f401::SRAM_SIZE;
constexpr uint8_t kErasedFlash = 0xFFU;
constexpr uint32_t kVectorSp = 0, kVectorReset = 4;  // initial SP and reset vector
constexpr int kEventRounds = 64;  // events that cause events: rounds before giving up

volatile std::sig_atomic_t g_stop_requested = 0;

uint64_t mmio_read_cb(uc_engine *, uint64_t offset, unsigned size, void *user) {
  auto *r = static_cast<std::pair<Board *, unsigned> *>(user);
  return r->first->on_mmio_read(r->second, static_cast<uint32_t>(offset), size);
}
void mmio_write_cb(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto *r = static_cast<std::pair<Board *, unsigned> *>(user);
  r->first->on_mmio_write(r->second, static_cast<uint32_t>(offset), size, value);
}
void block_cb(uc_engine *, uint64_t address, uint32_t size, void *user) {
  static_cast<Board *>(user)->on_block(static_cast<uint32_t>(address), size);
}
void intr_cb(uc_engine *, uint32_t intno, void *user) {
  static_cast<Board *>(user)->on_interrupt(intno);
}
bool invalid_cb(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value,
                void *user) {
  return static_cast<Board *>(user)->on_invalid(type, static_cast<uint32_t>(address), size, value);
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Board::Board(Options options)
    : opt_(std::move(options)),
      rcc_(ctx_),
      gpio_(ctx_, rcc_),
      i2c_(ctx_, rcc_, gpio_),
      usart_(ctx_, rcc_, gpio_),
      scs_(ctx_, rcc_) {
  ctx_.trace = opt_.trace;
  rcc_.hse_dead = opt_.hse_dead;
  rcc_.hse_startup = opt_.hse_startup;
  usart_.stuck = opt_.usart_stuck;
  usart_.expected_baud = opt_.baud;
  usart_.capture_limit = opt_.capture_bytes;
  i2c_.log_limit = opt_.bus_log;
  rcc_.on_clock_change = [this](const ClockTree &before) { on_clocks(before); };
  rcc_.on_peripheral_reset = [this](unsigned bus, uint32_t bits) { on_reset_bits(bus, bits); };
  gpio_.external_level = [this](unsigned port, unsigned n) {
    if (port == Gpio::kPortB && n == kSclPin) {
      return i2c_.scl_level();
    }
    if (port == Gpio::kPortB && n == kSdaPin) {
      return i2c_.sda_level();
    }
    return port == Gpio::kPortA && n == kRxPin;  // the idle serial line from the receiver
  };
  gpio_.external_driven = [](unsigned port, unsigned n) {
    return (port == Gpio::kPortB && (n == kSclPin || n == kSdaPin)) ||
           (port == Gpio::kPortA && n == kRxPin);
  };
  gpio_.on_output_change = [this](unsigned port) {
    if (port == Gpio::kPortB) {
      i2c_.on_gpio_change();
    }
  };
  usart_.on_byte = [this](const SerialByte &b) {
    last_activity_ = ctx_.now;
    check_clock_tree_in_use();
    emit(b);
  };
  scs_.active_exception = [this]() { return active_exc_; };
  BoardModels models{ctx_, rcc_, gpio_, i2c_, usart_, scs_, owned_};
  map_ = map_peripherals(models);
  if (opt_.chip != ChipKind::none) {
    sensor_ = std::make_unique<sim::Bmp280Model>(
        opt_.chip == ChipKind::bme280 ? sim::Chip::bme280 : sim::Chip::bmp280, opt_.address);
    if (opt_.prepare_sensor) {
      opt_.prepare_sensor(*sensor_);
    }
    // The wire's own faults live in I2C1, not in the sensor.
    for (const WireFaultAt &f : opt_.wire_faults) {
      i2c_.inject(f.kind, f.transaction);
    }
    i2c_.attach(sensor_.get());
  }
}

Board::~Board() {
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
}

void Board::request_stop() {
  g_stop_requested = 1;
}

bool Board::stop_requested() {
  return g_stop_requested != 0;
}

bool Board::power_on(std::string &error) {
  if (!load_elf(opt_.image, image_, error)) {
    return false;
  }
  flash_.assign(kFlashSize, kErasedFlash);
  ram_.assign(kRamSize, kRamJunkByte);
  for (const Segment &s : image_.segments) {
    const uint64_t end = static_cast<uint64_t>(s.load_address) + s.bytes.size();
    if (s.load_address < kFlashBase || end > static_cast<uint64_t>(kFlashBase) + kFlashSize) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "segment at 0x%08X (%zu bytes) lies outside the 256 KB flash; the board "
                    "can only be flashed there",
                    s.load_address, s.bytes.size());
      error = buf;
      return false;
    }
    std::memcpy(flash_.data() + (s.load_address - kFlashBase), s.bytes.data(), s.bytes.size());
  }
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK ||
      uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK) {
    error = "cannot open a Unicorn Cortex-M4 core";
    return false;
  }
  // Flash and its boot alias at 0 share one buffer, as BOOT0 = 0 maps it.
  uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
  uc_mem_map_ptr(uc_, BOOT_ALIAS, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
  uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data());
  for (unsigned id = 0; id < map_.size(); ++id) {
    const Peripheral &p = *map_[id].peripheral;
    regions_.push_back(std::make_unique<std::pair<Board *, unsigned>>(this, id));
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
  flash_blocks_.assign(kFlashSize / 2, Block{});
  if (opt_.profile) {
    profile_ = std::make_unique<Profile>(image_);
  }

  // Reset: SP and PC from the vector table at 0.
  uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, flash_.data() + kVectorSp, 4);
  std::memcpy(&pc, flash_.data() + kVectorReset, 4);
  if ((pc & THUMB_BIT) == 0) {
    fault(FaultKind::invalid_jump, pc, "reset vector without the Thumb bit");
  }
  check_vector_table();
  set_reg(UC_ARM_REG_MSP, sp);
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_PC, pc | THUMB_BIT);
  qpc_ = quanta_per_cycle(rcc_.clocks().hclk);
  ctx_.events_dirty = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Registers and memory

uint32_t Board::reg(int id) {
  uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void Board::set_reg(int id, uint32_t value) {
  uc_reg_write(uc_, id, &value);
}

bool Board::read_word(uint32_t address, uint32_t &value) {
  if (address >= kRamBase && address - kRamBase <= kRamSize - 4U) {
    std::memcpy(&value, ram_.data() + (address - kRamBase), 4);
    return true;
  }
  const uint32_t off = address >= kFlashBase ? address - kFlashBase : address;
  if (off <= kFlashSize - 4U && (address < kFlashSize || address >= kFlashBase)) {
    std::memcpy(&value, flash_.data() + off, 4);
    return true;
  }
  return false;
}

bool Board::peek(uint32_t address, uint32_t &value) const {
  if (address >= kRamBase && address - kRamBase <= kRamSize - 4U) {
    std::memcpy(&value, ram_.data() + (address - kRamBase), 4);
    return true;
  }
  if (address >= kFlashBase && address - kFlashBase <= kFlashSize - 4U) {
    std::memcpy(&value, flash_.data() + (address - kFlashBase), 4);
    return true;
  }
  return false;
}

bool Board::write_word(uint32_t address, uint32_t value) {
  if (address >= kRamBase && address - kRamBase <= kRamSize - 4U) {
    std::memcpy(ram_.data() + (address - kRamBase), &value, 4);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Faults and the end of a run

void Board::fault(FaultKind kind, uint32_t address, const std::string &what) {
  ctx_.fault(kind, address, what, true);
}

void Board::finish() {
  finished_ = true;
  uc_emu_stop(uc_);
}

const Fault *Board::stop_fault() const {
  for (const Fault &f : ctx_.faults) {
    if (fault_info(f.kind).stops_run) {
      return &f;
    }
  }
  return nullptr;
}

int Board::exit_status() const {
  if (const Fault *f = stop_fault()) {
    return emu::exit_status(f->kind);
  }
  if (!ctx_.faults.empty()) {
    return emu::exit_status(ctx_.faults.front().kind);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Time and events

Time Board::next_event() const {
  Time t = kNever;
  for (const MappedBlock &m : map_) {
    t = std::min(t, m.peripheral->next_event());
  }
  return t;
}

// The next event of a peripheral other than the core's own SysTick: work still in progress.
Time Board::device_event() const {
  Time t = kNever;
  for (const MappedBlock &m : map_) {
    if (m.peripheral != &scs_) {
      t = std::min(t, m.peripheral->next_event());
    }
  }
  return t;
}

void Board::process_events() {
  for (int guard = 0; guard < kEventRounds; ++guard) {
    ctx_.events_dirty = false;
    for (const MappedBlock &m : map_) {
      m.peripheral->advance();
    }
    next_event_ = next_event();
    if (next_event_ > ctx_.now && !ctx_.events_dirty) {
      return;
    }
  }
}

void Board::on_clocks(const ClockTree &before) {
  qpc_ = quanta_per_cycle(rcc_.clocks().hclk);
  if (before.hclk != rcc_.clocks().hclk) {
    scs_.rebase(before.hclk);
  }
  ctx_.events_dirty = true;
}

void Board::on_reset_bits(unsigned bus, uint32_t bits) {
  for (const MappedBlock &m : map_) {
    if (static_cast<unsigned>(m.reset.bus) == bus && ((bits >> m.reset.bit) & 1U) != 0) {
      m.peripheral->reset();
    }
  }
}

void Board::pace() {
  const double emulated = to_ms(ctx_.now - run_start_) / 1000.0;
  const double ahead = emulated - (wall_now() - wall_start_);
  if (ahead > 0.002) {
    std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
  }
  next_pace_ = ctx_.now + kQuantaPerMs;
}

void Board::emit(const SerialByte &b) {
  constexpr uint32_t kReportEnd = 0x0D0A0D0AU;  // "\r\n\r\n"
  tail_ = (tail_ << 8U) | b.value;
  if (tail_ == kReportEnd) {
    ++reports_;
  }
  if (!opt_.echo_stdout || output_errno_ != 0) {
    return;
  }
  bool ok = true;
  errno = 0;
  if (opt_.timestamps && line_start_) {
    ok = std::fprintf(stdout, "[%12.3f ms] ", to_ms(b.start)) > 0;
  }
  ok = ok && std::fputc(b.value, stdout) != EOF;
  line_start_ = b.value == '\n';
  if (ok && (opt_.realtime || line_start_)) {
    ok = std::fflush(stdout) == 0;
  }
  if (!ok) {
    // Nobody can read what follows: end the run here (the summary still goes to stderr).
    output_errno_ = errno != 0 ? errno : EIO;
    finish();
  }
}

std::string Board::output() const {
  std::string s;
  for (const SerialByte &b : usart_.bytes()) {
    s.push_back(static_cast<char>(b.value));
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The block hook: time, events, exceptions, idle skipping

void Board::on_block(uint32_t address, uint32_t size) {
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
  if (i2c_.starts() != last_starts_ || usart_.sending()) {
    last_starts_ = i2c_.starts();
    last_activity_ = ctx_.now;
  } else if (ctx_.now - last_activity_ > kSilenceLimit && !i2c_.scl_level()) {
    last_activity_ = ctx_.now;  // a device stretches the clock: the firmware waits on it
  } else if (ctx_.now - last_activity_ > kSilenceLimit) {
    fault(FaultKind::hang, address,
          "nothing sent on USART1 and no I2C1 transaction for 10 s of board time");
    finish();
    return;
  }
  if (!scs_.fpu_access()) {
    if ((b.flags & kBlockVfp) != 0 || (reg(UC_ARM_REG_CONTROL) & CONTROL_FPCA) != 0) {
      const bool fresh = !ctx_.stop;
      fault(FaultKind::fpu_disabled, address,
            scs_.fpu_fields_differ()
                ? "floating-point instruction while CPACR sets CP10 and CP11 differently "
                  "(UNPREDICTABLE)"
                : "floating-point instruction while CPACR grants no access to CP10/CP11");
      if (fresh && ctx_.stop) {
        // The block has not run yet: its first floating-point instruction is the culprit. With
        // none in it, FPCA says one ran earlier, somewhere before this block.
        Fault &f = ctx_.faults.back();
        if ((b.flags & kBlockVfp) != 0) {
          f.pc = first_vfp_instruction(b);
        } else {
          f.imprecise = true;
        }
      }
      finish();
      return;
    }
  }
  ++seq_;
  if (seq_ - b.last_seq <= kLoopWindow) {
    idle_check(b);
  }
  b.last_seq = seq_;
  if ((b.flags & (kBlockStore | kBlockVfp)) != 0) {
    last_store_seq_ = (b.flags & kBlockStore) != 0 ? seq_ : last_store_seq_;
    last_vfp_seq_ = (b.flags & kBlockVfp) != 0 ? seq_ : last_vfp_seq_;
  }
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
  uint32_t prio = 0;
  if (scs_.pending(&prio) != 0 && try_deliver(address)) {
    return;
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
void Board::state_written() {
  fp_frame_seq_ = 0;
  cand_stage_ = 0;
  snap_seq_ = 0;
  locate_.regs_seq = 0;
}

// ---------------------------------------------------------------------------------------------
// The run loop

FaultKind Board::run(Time duration) {
  end_time_ = duration == kNever ? kNever : ctx_.now + duration;
  finished_ = false;
  state_written();  // registers and RAM may have been written between runs
  run_start_ = ctx_.now;
  next_pace_ = ctx_.now;
  wall_start_ = wall_now();
  while (!ctx_.stop && !finished_ && g_stop_requested == 0) {
    if (debug_.debugger != nullptr && !debug_serve()) {
      break;
    }
    const uint32_t pc = reg(UC_ARM_REG_PC);
    const uc_err err = uc_emu_start(uc_, pc | THUMB_BIT, kNoUntil, 0, 0);
    if (debug_.debugger != nullptr) {
      debug_after_start();
    }
    if (ctx_.stop || finished_) {
      break;
    }
    if (debug_.halted && debug_.why != HaltReason::step && err == UC_ERR_OK) {
      continue;  // stopped for the debugger, not by the core
    }
    const uint32_t now_pc = reg(UC_ARM_REG_PC);
    uint16_t prev = 0;
    uc_mem_read(uc_, now_pc - 2U, &prev, 2);
    if (err == UC_ERR_OK) {
      if (prev == THUMB_WFI) {
        sleep_until_event("WFI");  // the core sleeps until an event
      }
      continue;
    }
    if (err == UC_ERR_INSN_INVALID && (prev == THUMB_WFE || prev == THUMB_YIELD)) {
      if (prev == THUMB_WFE) {
        sleep_until_event("WFE");
      }
      set_reg(UC_ARM_REG_PC, now_pc | THUMB_BIT);
      continue;
    }
    fault(FaultKind::cpu_exception, now_pc, std::string("the core stopped: ") + uc_strerror(err));
  }
  stats_.wall_seconds += wall_now() - wall_start_;
  stats_.emulated = ctx_.now;
  locate_fault();
  if (g_stop_requested != 0) {
    return FaultKind::none;
  }
  const Fault *f = stop_fault();
  return f != nullptr ? f->kind : FaultKind::none;
}

}  // namespace emu
