#include "board.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bmp280_model.h"

namespace emu {
namespace {

constexpr uint32_t kFlashBase = 0x08000000U;
constexpr uint32_t kFlashSize = 0x40000U;  // 256 KB
constexpr uint32_t kRamBase = 0x20000000U;
constexpr uint32_t kRamSize = 0x10000U;  // 64 KB
constexpr uint8_t kRamJunk = 0xA5U;
constexpr uint64_t kNoUntil = 0xFFFFFFFFULL;
constexpr uint64_t kLoopWindow = 48;  // blocks between two visits of a loop's head
constexpr uint16_t kMaxFails = 64;
constexpr uint32_t kBackoff = 4096;
constexpr uint32_t kXpsrItMask = 0x0600FC00U;
constexpr uint32_t kControlFpca = 1U << 2;
constexpr uint32_t kControlSpsel = 1U << 1;

volatile std::sig_atomic_t g_stop_requested = 0;

enum Region : unsigned { kScs, kRccR, kPwrR, kFlashR, kGpioA, kGpioB, kGpioH, kI2c1, kUsart1 };
struct RegionInfo {
  uint32_t base;
  uint32_t size;
  const char *name;
};
constexpr RegionInfo kRegions[] = {
    {Scs::kBase, 0x1000, "SCS"},
    {Rcc::kRccBase, 0x400, "RCC"},
    {Rcc::kPwrBase, 0x400, "PWR"},
    {Rcc::kFlashBase, 0x400, "FLASH"},
    {Gpio::kBase, 0x400, "GPIOA"},
    {Gpio::kBase + 0x400, 0x400, "GPIOB"},
    {Gpio::kBase + 0x1C00, 0x400, "GPIOH"},
    {I2c::kBase, 0x400, "I2C1"},
    {Usart::kBase, 0x400, "USART1"},
};

// STM32F401 peripherals the emulator knows by name but does not model.
struct NamedBlock {
  uint32_t base;
  uint32_t size;
  const char *name;
};
constexpr NamedBlock kKnownBlocks[] = {
    {0x40000000, 0x400, "TIM2"},
    {0x40000400, 0x400, "TIM3"},
    {0x40000800, 0x400, "TIM4"},
    {0x40000C00, 0x400, "TIM5"},
    {0x40002800, 0x400, "RTC"},
    {0x40002C00, 0x400, "WWDG"},
    {0x40003000, 0x400, "IWDG"},
    {0x40003400, 0x400, "I2S2ext"},
    {0x40003800, 0x400, "SPI2"},
    {0x40003C00, 0x400, "SPI3"},
    {0x40004000, 0x400, "I2S3ext"},
    {0x40004400, 0x400, "USART2"},
    {0x40005800, 0x400, "I2C2"},
    {0x40005C00, 0x400, "I2C3"},
    {0x40010000, 0x400, "TIM1"},
    {0x40011400, 0x400, "USART6"},
    {0x40012000, 0x400, "ADC1"},
    {0x40012C00, 0x400, "SDIO"},
    {0x40013000, 0x400, "SPI1"},
    {0x40013400, 0x400, "SPI4"},
    {0x40013800, 0x400, "SYSCFG"},
    {0x40013C00, 0x400, "EXTI"},
    {0x40014000, 0x400, "TIM9"},
    {0x40014400, 0x400, "TIM10"},
    {0x40014800, 0x400, "TIM11"},
    {0x40020800, 0x400, "GPIOC"},
    {0x40020C00, 0x400, "GPIOD"},
    {0x40021000, 0x400, "GPIOE"},
    {0x40023000, 0x400, "CRC"},
    {0x40026000, 0x400, "DMA1"},
    {0x40026400, 0x400, "DMA2"},
    {0x50000000, 0x40000, "USB OTG FS"},
    {0x42000000, 0x2000000, "peripheral bit-band alias"},
    {0x22000000, 0x2000000, "SRAM bit-band alias"},
    {0xE0000000, 0x1000, "ITM"},
    {0xE0001000, 0x1000, "DWT"},
    {0xE0002000, 0x1000, "FPB"},
    {0xE0040000, 0x1000, "TPIU"},
    {0xE0042000, 0x1000, "DBGMCU"},
    {0x1FFF0000, 0x8000, "system memory"},
    {0x1FFF7800, 0x400, "OTP / device ID"},
    {0x1FFFC000, 0x10, "option bytes"},
};

const char *known_block(uint32_t address) {
  for (const NamedBlock &b : kKnownBlocks) {
    if (address >= b.base && address - b.base < b.size) {
      return b.name;
    }
  }
  return nullptr;
}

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
void code_cb(uc_engine *, uint64_t address, uint32_t, void *user) {
  static_cast<Board *>(user)->on_instruction(static_cast<uint32_t>(address));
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

constexpr int kSnapRegs[19] = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,     UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,     UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,     UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL};

constexpr int kEntryIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                               UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                               UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                               UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};

constexpr std::array<int, 33> kFpIds = [] {
  std::array<int, 33> ids{};
  for (int i = 0; i < 32; ++i) {
    ids[static_cast<size_t>(i)] = UC_ARM_REG_S0 + i;
  }
  ids[32] = UC_ARM_REG_FPSCR;
  return ids;
}();

}  // namespace

// ---------------------------------------------------------------------------------------------

Board::Board(Options options)
    : opt_(std::move(options)),
      rcc_(ctx_),
      gpio_(ctx_, rcc_),
      i2c_(ctx_, rcc_, gpio_),
      usart_(ctx_, rcc_, gpio_),
      scs_(ctx_, rcc_) {
  ctx_.trace = opt_.trace;
  rcc_.hse_dead = opt_.hse_dead;
  usart_.stuck = opt_.usart_stuck;
  usart_.expected_baud = opt_.baud;
  rcc_.on_clock_change = [this](const ClockTree &before) { on_clocks(before); };
  rcc_.on_peripheral_reset = [this](unsigned bus, uint32_t bits) { on_reset_bits(bus, bits); };
  gpio_.external_level = [this](unsigned port, unsigned n) {
    if (port == Gpio::kPortB && n == 6) {
      return i2c_.scl_level();
    }
    if (port == Gpio::kPortB && n == 7) {
      return i2c_.sda_level();
    }
    return port == Gpio::kPortA && n == 10;  // the idle serial line from the receiver
  };
  gpio_.on_output_change = [this](unsigned port) {
    if (port == Gpio::kPortB) {
      i2c_.on_gpio_change();
    }
  };
  usart_.on_byte = [this](const SerialByte &b) { emit(b); };
  scs_.active_exception = [this]() { return active_exc_; };
  if (opt_.chip != ChipKind::none) {
    sensor_ = std::make_unique<sim::Bmp280Model>(
        opt_.chip == ChipKind::bme280 ? sim::Chip::bme280 : sim::Chip::bmp280, opt_.address);
    if (opt_.physical) {
      sensor_->set_physical(opt_.celsius, opt_.pascal, opt_.humidity);
    }
    for (const BusFault &f : opt_.bus_faults) {
      sim::FaultRule rule;
      rule.hold_ms = f.hold_ms;
      switch (f.kind) {
        case BusFault::Kind::absent:
          rule.kind = sim::Fault::nack_address;
          rule.from_transaction = 1;
          rule.count = f.transaction;
          break;
        case BusFault::Kind::nack:
          rule.kind = sim::Fault::nack_address;
          rule.from_transaction = f.transaction;
          break;
        case BusFault::Kind::stretch:
          rule.kind = sim::Fault::stretch_clock;
          rule.from_transaction = f.transaction;
          break;
        case BusFault::Kind::busy:
          rule.kind = sim::Fault::hold_bus;
          rule.from_transaction = f.transaction;
          break;
        // Bus-level faults: the stuck slave lives in the sensor, BERR and ARLO in I2C1.
        case BusFault::Kind::stuck:
          rule.kind = sim::Fault::stuck_mid_byte;
          rule.from_transaction = f.transaction;
          break;
        case BusFault::Kind::berr:
        case BusFault::Kind::arlo:
          i2c_.inject(f.kind == BusFault::Kind::berr ? I2c::WireFault::bus_error
                                                     : I2c::WireFault::arbitration_lost,
                      f.transaction);
          rule.count = 0;
          break;
      }
      if (rule.count > 0) {
        sensor_->add_fault(rule);
      }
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

bool Board::power_on(std::string &error) {
  if (!load_elf(opt_.image, image_, error)) {
    return false;
  }
  flash_.assign(kFlashSize, 0xFFU);  // erased flash
  ram_.assign(kRamSize, kRamJunk);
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
  uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
  uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data());
  unsigned id = 0;
  for (const RegionInfo &r : kRegions) {
    regions_.push_back(std::make_unique<std::pair<Board *, unsigned>>(this, id++));
    auto *ud = regions_.back().get();
    if (uc_mmio_map(uc_, r.base, r.size, mmio_read_cb, ud, mmio_write_cb, ud) != UC_ERR_OK) {
      error = std::string("cannot map ") + r.name;
      return false;
    }
  }
  for (size_t i = 0; i < kEntryRegs; ++i) {
    locate_.ptrs[i] = &locate_.regs[i];
  }
  for (size_t i = 0; i < locate_.fp.size(); ++i) {
    locate_.fp_ptrs[i] = &locate_.fp[i];
  }
  uc_hook h = 0;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(block_cb), this, 1, 0);
  hooks_.push_back(h);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(intr_cb), this, 1, 0);
  hooks_.push_back(h);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(invalid_cb), this, 1, 0);
  hooks_.push_back(h);

  // Traps: entering one of these ends the run.
  for (const char *name : {"NMI_Handler", "HardFault_Handler", "MemManage_Handler",
                           "BusFault_Handler", "UsageFault_Handler", "Default_Handler"}) {
    if (const Symbol *s = find_symbol(image_, name)) {
      traps_.emplace_back(s->address, name);
    }
  }
  if (const Symbol *s = find_symbol(image_, "Error_Handler")) {
    error_handler_lo_ = s->address;
    error_handler_hi_ = s->address + std::max<uint32_t>(s->size, 2U);
  }
  flash_blocks_.assign(kFlashSize / 2, Block{});

  // Reset: SP and PC from the vector table at 0.
  uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, flash_.data(), 4);
  std::memcpy(&pc, flash_.data() + 4, 4);
  if ((pc & 1U) == 0) {
    fault(FaultKind::invalid_jump, pc, "reset vector without the Thumb bit");
  }
  set_reg(UC_ARM_REG_MSP, sp);
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_PC, pc | 1U);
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
// Blocks

// The Thumb instruction at `pc`: its length in bytes, and whether it is a floating-point one.
uint32_t Board::fetch(uint32_t pc, bool &vfp) {
  uint32_t word = 0;
  uint16_t hw1 = 0, hw2 = 0;
  if (read_word(pc & ~3U, word)) {
    hw1 = static_cast<uint16_t>((pc & 2U) != 0 ? word >> 16 : word);
  } else {
    uc_mem_read(uc_, pc, &hw1, 2);
  }
  vfp = false;
  if ((hw1 >> 11) < 0x1DU) {
    return 2;
  }
  if (read_word((pc + 2U) & ~3U, word)) {
    hw2 = static_cast<uint16_t>(((pc + 2U) & 2U) != 0 ? word >> 16 : word);
  } else {
    uc_mem_read(uc_, pc + 2U, &hw2, 2);
  }
  // Coprocessor space with coprocessor 10 or 11: the floating-point unit.
  vfp = (hw1 & 0xEC00U) == 0xEC00U && (hw2 & 0x0E00U) == 0x0A00U;
  return 4;
}

uint32_t Board::first_vfp_instruction(const Block &b) {
  for (uint32_t pc = b.address; pc < b.address + b.size;) {
    bool vfp = false;
    const uint32_t length = fetch(pc, vfp);
    if (vfp) {
      return pc;
    }
    pc += length;
  }
  return b.address;
}

void Board::decode(Block &b) {
  b.instructions = 0;
  b.flags = kBlockValid;
  for (uint32_t pc = b.address; pc < b.address + b.size; ++b.instructions) {
    bool vfp = false;
    pc += fetch(pc, vfp);
    if (vfp) {
      b.flags |= kBlockVfp;
    }
  }
  for (const auto &t : traps_) {
    if (t.first == b.address) {
      b.flags |= kBlockTrap;
    }
  }
  if (b.address >= error_handler_lo_ && b.address < error_handler_hi_) {
    b.flags |= kBlockErrorHandler;
  }
}

Board::Block &Board::block(uint32_t address, uint32_t size) {
  Block *const b = address >= kFlashBase && address - kFlashBase < kFlashSize
                       ? &flash_blocks_[(address - kFlashBase) >> 1]
                       : &other_blocks_[address];
  if ((b->flags & kBlockValid) == 0 || b->address != address || b->size != size) {
    const uint64_t seq = b->last_seq;
    *b = Block{};
    b->address = address;
    b->size = size;
    b->last_seq = seq;
    decode(*b);
  }
  return *b;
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
    if (f.kind != FaultKind::baud_rate) {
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
  Time t = rcc_.next_event();
  t = std::min(t, scs_.next_event());
  t = std::min(t, i2c_.next_event());
  t = std::min(t, usart_.next_event());
  return t;
}

void Board::process_events() {
  for (int guard = 0; guard < 64; ++guard) {
    ctx_.events_dirty = false;
    rcc_.advance();
    scs_.advance();
    i2c_.advance();
    usart_.advance();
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
  if (bus == 0) {
    for (unsigned p : {Gpio::kPortA, Gpio::kPortB, Gpio::kPortH}) {
      if ((bits >> p) & 1U) {
        gpio_.reset_port(p);
      }
    }
  } else if (bus == 1 && ((bits >> 21) & 1U) != 0) {
    i2c_.reset();
  } else if (bus == 2 && ((bits >> 4) & 1U) != 0) {
    usart_.reset();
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
  if (!opt_.echo_stdout) {
    return;
  }
  if (opt_.timestamps && line_start_) {
    std::fprintf(stdout, "[%12.3f ms] ", to_ms(b.start));
  }
  std::fputc(b.value, stdout);
  line_start_ = b.value == '\n';
  if (opt_.realtime || line_start_) {
    std::fflush(stdout);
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
  ctx_.pc = address;
  Block &b = block(address, size);
  if ((b.flags & kBlockTrap) != 0) {
    for (const auto &t : traps_) {
      if (t.first == address) {
        fault(FaultKind::fault_handler, address, "entered " + t.second);
      }
    }
    finish();
    return;
  }
  if (!scs_.fpu_access()) {
    if ((b.flags & kBlockVfp) != 0 || (reg(UC_ARM_REG_CONTROL) & kControlFpca) != 0) {
      const bool fresh = !ctx_.stop;
      fault(FaultKind::fpu_disabled, address,
            "floating-point instruction while CPACR grants no access to CP10/CP11");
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
}

void Board::idle_check(Block &b) {
  if (b.backoff > 0) {
    --b.backoff;
    return;
  }
  if (b.address != cand_) {
    if (seq_ - cand_seen_ <= kLoopWindow) {
      return;  // the current candidate still loops
    }
    cand_ = b.address;
    cand_stage_ = 0;
  }
  cand_seen_ = seq_;
  std::array<uint32_t, 19> regs{};
  void *ptrs[19];
  for (size_t i = 0; i < regs.size(); ++i) {
    ptrs[i] = &regs[i];
  }
  uc_reg_read_batch(uc_, const_cast<int *>(kSnapRegs), ptrs, 19);
  const bool same = cand_stage_ > 0 && regs == cand_regs_ && cand_version_ == ctx_.io_version &&
                    cand_exc_ == stats_.exceptions;
  if (!same) {
    cand_regs_ = regs;
    cand_version_ = ctx_.io_version;
    cand_exc_ = stats_.exceptions;
    cand_mmio_ = mmio_accesses_;
    if (cand_stage_ > 0 && ++b.fails > kMaxFails) {
      b.fails = 0;
      b.backoff = kBackoff;
      cand_ = 0xFFFFFFFFU;
    }
    cand_stage_ = 1;
    return;
  }
  b.fails = 0;
  std::array<uint32_t, 33> fp{};
  if (scs_.fpu_access()) {
    for (int i = 0; i < 32; ++i) {
      uc_reg_read(uc_, UC_ARM_REG_S0 + i, &fp[static_cast<size_t>(i)]);
    }
    uc_reg_read(uc_, UC_ARM_REG_FPSCR, &fp[32]);
  }
  if (cand_stage_ == 1) {
    ram_snapshot_ = ram_;
    cand_fp_ = fp;
    cand_stage_ = 2;
    return;
  }
  if (fp != cand_fp_ || std::memcmp(ram_snapshot_.data(), ram_.data(), kRamSize) != 0) {
    ram_snapshot_ = ram_;
    cand_fp_ = fp;
    return;
  }
  const bool reads_io = mmio_accesses_ != cand_mmio_;
  cand_mmio_ = mmio_accesses_;
  go_idle(b, reads_io);
}

// The core repeats a loop iteration with nothing changed: only an event can make a difference.
void Board::go_idle(const Block &b, bool reads_io) {
  if (ctx_.events_dirty) {
    process_events();
  }
  const uint32_t primask = reg(UC_ARM_REG_PRIMASK) & 1U;
  const bool irq_possible = primask == 0 && (scs_.systick_ctrl() & 3U) == 3U && active_exc_ == 0;
  // Peripherals still busy (a STOP, the last frame on the line) finish before the verdict.
  const Time peripheral = std::min({rcc_.next_event(), i2c_.next_event(), usart_.next_event()});
  if (!irq_possible && peripheral != kNever && !reads_io) {
    const Time target = std::min(peripheral, end_time_);
    if (target > ctx_.now) {
      stats_.skipped += target - ctx_.now;
      ++stats_.idle_skips;
      ctx_.now = target;
    }
    return;
  }
  if ((b.flags & kBlockErrorHandler) != 0 && primask != 0) {
    fault(FaultKind::error_handler, b.address, "stopped in Error_Handler with interrupts masked");
    finish();
    return;
  }
  if ((!reads_io && !irq_possible) || next_event_ == kNever) {
    fault(FaultKind::hang, b.address, "endless loop that nothing can end");
    finish();
    return;
  }
  const Time target = std::min(next_event_, end_time_);
  if (target > ctx_.now) {
    stats_.skipped += target - ctx_.now;
    ++stats_.idle_skips;
    ctx_.now = target;
  }
}

void Board::sleep_until_event(const char *why) {
  if (ctx_.events_dirty) {
    process_events();
  }
  if (next_event_ == kNever) {
    fault(FaultKind::hang, ctx_.pc, std::string(why) + " with no event to come");
    return;
  }
  const Time target = std::min(next_event_, end_time_);
  if (target > ctx_.now) {
    stats_.skipped += target - ctx_.now;
    ctx_.now = target;
  }
  process_events();
}

// ---------------------------------------------------------------------------------------------
// Exceptions

bool Board::try_deliver(uint32_t return_address) {
  uint32_t prio = 0;
  const unsigned exc = scs_.pending(&prio);
  if (exc == 0 || active_exc_ != 0) {
    return false;
  }
  if (exc != kExcNmi) {
    if ((reg(UC_ARM_REG_PRIMASK) & 1U) != 0 || (reg(UC_ARM_REG_FAULTMASK) & 1U) != 0) {
      return false;
    }
    const uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xFFU;
    const uint32_t group_mask = (0xFFU << (scs_.prigroup() + 1U)) & 0xFFU;
    if (basepri != 0 && (prio & group_mask) >= (basepri & group_mask)) {
      return false;
    }
  }
  if ((reg(UC_ARM_REG_XPSR) & kXpsrItMask) != 0) {
    return false;  // never inside an IT block
  }
  return enter_exception(exc, return_address);
}

bool Board::enter_exception(unsigned exc, uint32_t return_address) {
  uint32_t r[5];
  const int ids[5] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12};
  for (int i = 0; i < 5; ++i) {
    r[i] = reg(ids[i]);
  }
  const uint32_t lr = reg(UC_ARM_REG_LR);
  const uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  const uint32_t control = reg(UC_ARM_REG_CONTROL);
  const bool fpca = (control & kControlFpca) != 0;
  const bool psp = (control & kControlSpsel) != 0;
  uint32_t sp = reg(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  uint32_t stacked_xpsr = (xpsr & ~0x1FFU) | (1U << 24);
  if ((sp & 4U) != 0) {
    sp -= 4U;
    stacked_xpsr |= 1U << 9;
  }
  const uint32_t frame = fpca ? 0x68U : 0x20U;
  sp -= frame;
  const uint32_t words[8] = {r[0], r[1], r[2], r[3], r[4], lr, return_address & ~1U, stacked_xpsr};
  bool ok = true;
  for (uint32_t i = 0; i < 8; ++i) {
    ok = ok && write_word(sp + 4U * i, words[i]);
  }
  if (fpca) {
    for (uint32_t i = 0; i < 16; ++i) {
      ok = ok && write_word(sp + 0x20U + 4U * i, reg(UC_ARM_REG_S0 + static_cast<int>(i)));
    }
    ok = ok && write_word(sp + 0x60U, reg(UC_ARM_REG_FPSCR));
  }
  if (!ok) {
    fault(FaultKind::fault_handler, sp, "exception entry stacks outside RAM (HardFault)");
    finish();
    return true;
  }
  uint32_t handler = 0;
  if (!read_word(scs_.vtor() + 4U * exc, handler) || (handler & 1U) == 0) {
    fault(FaultKind::invalid_jump, handler,
          "vector " + std::to_string(exc) + " holds no Thumb handler address");
    finish();
    return true;
  }
  set_reg(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, sp);
  if (!psp) {
    set_reg(UC_ARM_REG_SP, sp);
  }
  set_reg(UC_ARM_REG_LR,
          fpca ? (psp ? 0xFFFFFFEDU : 0xFFFFFFE9U) : (psp ? 0xFFFFFFFDU : 0xFFFFFFF9U));
  set_reg(UC_ARM_REG_CONTROL, control & ~kControlFpca);
  set_reg(UC_ARM_REG_IPSR, exc);
  set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));  // rebuilds the core's mode flags
  set_reg(UC_ARM_REG_PC, handler | 1U);
  scs_.clear_pending(exc);
  active_exc_ = exc;
  ++stats_.exceptions;
  return true;
}

void Board::exception_return() {
  const uint32_t exc_return = reg(UC_ARM_REG_PC) | 1U;
  if ((exc_return & 0xFFFFFFE0U) != 0xFFFFFFE0U || active_exc_ == 0) {
    fault(FaultKind::invalid_jump, exc_return, "exception return outside a handler");
    finish();
    return;
  }
  const bool psp = (exc_return & 4U) != 0;
  const bool fp_frame = (exc_return & 0x10U) == 0;
  uint32_t sp = reg(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  uint32_t w[8];
  bool ok = true;
  for (uint32_t i = 0; i < 8; ++i) {
    ok = ok && read_word(sp + 4U * i, w[i]);
  }
  uint32_t fpw[17] = {};
  if (fp_frame) {
    for (uint32_t i = 0; i < 17; ++i) {
      ok = ok && read_word(sp + 0x20U + 4U * i, fpw[i]);
    }
  }
  if (!ok) {
    fault(FaultKind::fault_handler, sp, "exception return unstacks outside RAM (HardFault)");
    finish();
    return;
  }
  const int ids[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                      UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) {
    set_reg(ids[i], w[i]);
  }
  if (fp_frame) {
    for (int i = 0; i < 16; ++i) {
      set_reg(UC_ARM_REG_S0 + i, fpw[i]);
    }
    set_reg(UC_ARM_REG_FPSCR, fpw[16]);
  }
  sp += fp_frame ? 0x68U : 0x20U;
  if ((w[7] & (1U << 9)) != 0) {
    sp += 4U;
  }
  set_reg(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, sp);
  const uint32_t control = reg(UC_ARM_REG_CONTROL);
  set_reg(UC_ARM_REG_CONTROL, fp_frame ? (control | kControlFpca) : (control & ~kControlFpca));
  set_reg(UC_ARM_REG_IPSR, 0);
  if (!psp) {
    set_reg(UC_ARM_REG_SP, sp);
  }
  set_reg(UC_ARM_REG_APSR_NZCVQG, w[7] & 0xF80F0000U);
  set_reg(UC_ARM_REG_APSR_NZCV, w[7] & 0xF0000000U);
  set_reg(UC_ARM_REG_PC, w[6] | 1U);
  active_exc_ = 0;
}

void Board::on_interrupt(uint32_t intno) {
  constexpr uint32_t EXCP_UDEF = 1, EXCP_SWI = 2, EXCP_PREFETCH_ABORT = 3, EXCP_DATA_ABORT = 4,
                     EXCP_BKPT = 7, EXCP_EXCEPTION_EXIT = 8, EXCP_NOCP = 17, EXCP_INVSTATE = 18;
  if (locate_.replaying) {
    replayed_fault(kSourceCore, intno, 0);
    uc_emu_stop(uc_);
    return;
  }
  const uint32_t pc = reg(UC_ARM_REG_PC);
  const bool fresh = !ctx_.stop;
  switch (intno) {
    case EXCP_EXCEPTION_EXIT:
      exception_return();
      return;
    case EXCP_SWI:
      if (!enter_exception(kExcSvc, pc)) {
        finish();
      }
      return;
    case EXCP_NOCP:
      fault(FaultKind::fpu_disabled, pc, "coprocessor instruction with the FPU disabled");
      break;
    case EXCP_INVSTATE:
      fault(FaultKind::invalid_jump, pc, "branch to an address without the Thumb bit");
      break;
    case EXCP_PREFETCH_ABORT:
      fault(FaultKind::invalid_jump, pc, "instruction fetch abort");
      break;
    case EXCP_DATA_ABORT:
      fault(FaultKind::unmapped_access, pc, "data abort");
      break;
    case EXCP_BKPT:
      fault(FaultKind::cpu_exception, pc, "breakpoint instruction");
      break;
    case EXCP_UDEF:
      fault(FaultKind::cpu_exception, pc, "undefined instruction");
      break;
    default:
      fault(FaultKind::cpu_exception, pc, "core exception " + std::to_string(intno));
      break;
  }
  if (fresh && ctx_.stop) {
    note_fault_source(kSourceCore, intno, 0);
  }
  finish();
}

bool Board::on_invalid(uc_mem_type type, uint32_t address, int size, int64_t value) {
  (void)size;
  (void)value;
  if (locate_.replaying) {
    replayed_fault(kSourceInvalid, static_cast<uint32_t>(type), address);
    uc_emu_stop(uc_);
    return false;
  }
  const bool fresh = !ctx_.stop;
  const char *known = known_block(address);
  switch (type) {
    case UC_MEM_WRITE_PROT:
      fault(FaultKind::flash_write, address, "store into flash");
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      fault(FaultKind::invalid_jump, address, "jump to an address that holds no code");
      break;
    default: {
      const bool write = type == UC_MEM_WRITE_UNMAPPED;
      if (known != nullptr) {
        fault(FaultKind::unmodelled_register, address,
              std::string(write ? "write to " : "read of ") + known + ", which is not modelled");
      } else {
        fault(FaultKind::unmapped_access, address,
              write ? "store outside the memory map" : "load outside the memory map");
      }
      break;
    }
  }
  if (fresh && ctx_.stop) {
    note_fault_source(kSourceInvalid, static_cast<uint32_t>(type), address);
  }
  finished_ = true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Precise fault addresses

void Board::save_block_entry(const Block &b) {
  locate_.block = b.address;
  locate_.size = b.size;
  locate_.mmio_n = 0;
  uc_reg_read_batch(uc_, const_cast<int *>(kEntryIds), locate_.ptrs.data(),
                    static_cast<int>(kEntryRegs));
  // Floating-point registers only matter to blocks that use them.
  locate_.fp_saved = (b.flags & kBlockVfp) != 0;
  if (locate_.fp_saved) {
    uc_reg_read_batch(uc_, const_cast<int *>(kFpIds.data()), locate_.fp_ptrs.data(),
                      static_cast<int>(kFpIds.size()));
  }
}

void Board::note_fault_source(uint8_t source, uint32_t a, uint32_t b) {
  locate_.source = source;
  locate_.a = a;
  locate_.b = b;
  locate_.fault_index = ctx_.faults.size() - 1U;
}

bool Board::replayed_fault(uint8_t source, uint32_t a, uint32_t b) {
  const bool same = source == locate_.source && a == locate_.a && b == locate_.b;
  if (same) {
    locate_.found = true;
    uc_emu_stop(uc_);
  }
  return same;
}

// Replays the faulting block from its start, one instruction at a time, with the MMIO reads it
// saw and no model behind them, until the same fault recurs: the last instruction that started
// is the one that faulted. The run is over, so the core state left behind does not matter.
void Board::locate_fault() {
  const uint8_t source = locate_.source;
  locate_.source = 0;
  if (source == 0 || locate_.fault_index >= ctx_.faults.size()) {
    return;
  }
  locate_.source = source;
  Fault &f = ctx_.faults[locate_.fault_index];
  f.imprecise = true;
  if (f.pc != locate_.block || locate_.size == 0) {
    locate_.source = 0;
    return;
  }
  uc_reg_write_batch(uc_, const_cast<int *>(kEntryIds), locate_.ptrs.data(),
                     static_cast<int>(kEntryRegs));
  if (locate_.fp_saved) {
    uc_reg_write_batch(uc_, const_cast<int *>(kFpIds.data()), locate_.fp_ptrs.data(),
                       static_cast<int>(kFpIds.size()));
  }
  set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));  // rebuilds the core's mode flags
  set_reg(UC_ARM_REG_PC, locate_.block | 1U);
  locate_.replaying = true;
  locate_.entered = false;
  locate_.found = false;
  locate_.last = locate_.block;
  locate_.mmio_n = 0;
  const uint32_t last_byte = locate_.block + locate_.size - 1U;
  uc_hook h = 0;
  if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(code_cb), this, locate_.block,
                  last_byte) == UC_ERR_OK) {
    uc_ctl_remove_cache(uc_, locate_.block, last_byte + 1U);  // retranslate with the hook
    uc_emu_start(uc_, locate_.block | 1U, kNoUntil, 0, 0);
    uc_hook_del(uc_, h);
  }
  locate_.replaying = false;
  locate_.source = 0;
  if (locate_.found) {
    f.pc = locate_.last;
    f.imprecise = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Peripheral accesses

std::string Board::mmio_name(unsigned region, uint32_t offset) const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s+0x%03X", kRegions[region].name, offset);
  return buf;
}

uint64_t Board::on_mmio_read(unsigned region, uint32_t offset, unsigned size) {
  const uint32_t index = locate_.mmio_n++;
  if (locate_.replaying) {
    if (replayed_fault(kSourceMmio, index, 0) || index >= kMmioLog) {
      uc_emu_stop(uc_);
      return 0;
    }
    return locate_.mmio[index];
  }
  const bool fresh = !ctx_.stop;
  ++mmio_accesses_;
  const uint32_t aligned = offset & ~3U;
  uint32_t v = 0;
  switch (region) {
    case kScs:
      v = scs_.read(aligned);
      break;
    case kRccR:
      v = rcc_.read_rcc(aligned);
      break;
    case kPwrR:
      v = rcc_.read_pwr(aligned);
      break;
    case kFlashR:
      v = rcc_.read_flash(aligned);
      break;
    case kGpioA:
      v = gpio_.read(Gpio::kPortA, aligned);
      break;
    case kGpioB:
      v = gpio_.read(Gpio::kPortB, aligned);
      break;
    case kGpioH:
      v = gpio_.read(Gpio::kPortH, aligned);
      break;
    case kI2c1:
      v = i2c_.read(aligned);
      break;
    case kUsart1:
      v = usart_.read(aligned);
      break;
    default:
      break;
  }
  if ((ctx_.trace & kTraceRegs) != 0) {
    std::fprintf(ctx_.trace_out, "[%12.3f ms] rd %-12s -> 0x%08X  (%s)\n", to_ms(ctx_.now),
                 mmio_name(region, aligned).c_str(), v, where(ctx_.pc).c_str());
  }
  if (ctx_.stop) {
    if (fresh) {
      note_fault_source(kSourceMmio, index, 0);
    }
    uc_emu_stop(uc_);
  }
  const unsigned shift = 8U * (offset & 3U);
  const uint64_t mask = size >= 4 ? 0xFFFFFFFFULL : ((1ULL << (8U * size)) - 1U);
  const uint32_t out = static_cast<uint32_t>((v >> shift) & mask);
  if (index < kMmioLog) {
    locate_.mmio[index] = out;
  }
  return out;
}

void Board::on_mmio_write(unsigned region, uint32_t offset, unsigned size, uint64_t value) {
  const uint32_t index = locate_.mmio_n++;
  if (locate_.replaying) {
    if (replayed_fault(kSourceMmio, index, 0) || index >= kMmioLog) {
      uc_emu_stop(uc_);
    }
    return;
  }
  const bool fresh = !ctx_.stop;
  ++mmio_accesses_;
  const uint32_t aligned = offset & ~3U;
  uint32_t v = static_cast<uint32_t>(value);
  if (size < 4) {
    // A narrow store changes only its own bytes of the register.
    const bool plain = region == kScs && ((aligned >= 0xD18 && aligned < 0xD24) ||
                                          (aligned >= 0x400 && aligned < 0x4F0));
    if (!plain) {
      ctx_.warn("narrow store to " + mmio_name(region, aligned));
    }
    uint32_t old = 0;
    switch (region) {
      case kScs:
        old = scs_.read(aligned);
        break;
      case kRccR:
        old = rcc_.read_rcc(aligned);
        break;
      case kGpioA:
        old = gpio_.read(Gpio::kPortA, aligned);
        break;
      case kGpioB:
        old = gpio_.read(Gpio::kPortB, aligned);
        break;
      case kGpioH:
        old = gpio_.read(Gpio::kPortH, aligned);
        break;
      default:
        break;
    }
    const unsigned shift = 8U * (offset & 3U);
    const uint32_t mask = ((size == 1 ? 0xFFU : 0xFFFFU) << shift);
    v = (old & ~mask) | ((v << shift) & mask);
  }
  if ((ctx_.trace & kTraceRegs) != 0) {
    std::fprintf(ctx_.trace_out, "[%12.3f ms] wr %-12s <- 0x%08X  (%s)\n", to_ms(ctx_.now),
                 mmio_name(region, aligned).c_str(), v, where(ctx_.pc).c_str());
  }
  switch (region) {
    case kScs:
      scs_.write(aligned, v);
      break;
    case kRccR:
      rcc_.write_rcc(aligned, v);
      break;
    case kPwrR:
      rcc_.write_pwr(aligned, v);
      break;
    case kFlashR:
      rcc_.write_flash(aligned, v);
      break;
    case kGpioA:
      gpio_.write(Gpio::kPortA, aligned, v);
      break;
    case kGpioB:
      gpio_.write(Gpio::kPortB, aligned, v);
      break;
    case kGpioH:
      gpio_.write(Gpio::kPortH, aligned, v);
      break;
    case kI2c1:
      i2c_.write(aligned, v);
      break;
    case kUsart1:
      usart_.write(aligned, v);
      break;
    default:
      break;
  }
  if (ctx_.stop) {
    if (fresh) {
      note_fault_source(kSourceMmio, index, 0);
    }
    uc_emu_stop(uc_);
  }
}

// ---------------------------------------------------------------------------------------------
// The run loop

FaultKind Board::run(Time duration) {
  end_time_ = duration == kNever ? kNever : ctx_.now + duration;
  finished_ = false;
  run_start_ = ctx_.now;
  next_pace_ = ctx_.now;
  wall_start_ = wall_now();
  const uint64_t instructions_before = stats_.instructions;
  (void)instructions_before;
  while (!ctx_.stop && !finished_ && g_stop_requested == 0) {
    const uint32_t pc = reg(UC_ARM_REG_PC);
    const uc_err err = uc_emu_start(uc_, pc | 1U, kNoUntil, 0, 0);
    if (ctx_.stop || finished_) {
      break;
    }
    const uint32_t now_pc = reg(UC_ARM_REG_PC);
    uint16_t prev = 0;
    uc_mem_read(uc_, now_pc - 2U, &prev, 2);
    if (err == UC_ERR_OK) {
      if (prev == 0xBF30U) {
        sleep_until_event("WFI");  // the core sleeps until an event
      }
      continue;
    }
    if (err == UC_ERR_INSN_INVALID && (prev == 0xBF20U || prev == 0xBF10U)) {
      if (prev == 0xBF20U) {
        sleep_until_event("WFE");
      }
      set_reg(UC_ARM_REG_PC, now_pc | 1U);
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

// ---------------------------------------------------------------------------------------------
// Summary

std::string Board::summary() const {
  std::string s;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "board-emulator: %.3f s emulated in %.3f s wall, %.1fx real time (%llu "
                "instructions, %llu idle skips covering %.3f s, %llu exceptions)\n",
                to_ms(stats_.emulated) / 1000.0, stats_.wall_seconds, stats_.ratio(),
                static_cast<unsigned long long>(stats_.instructions),
                static_cast<unsigned long long>(stats_.idle_skips), to_ms(stats_.skipped) / 1000.0,
                static_cast<unsigned long long>(stats_.exceptions));
  s += buf;
  s += "  clocks: " + rcc_.describe() + "\n";
  s += "  " + scs_.describe() + "\n";
  s += "  " + i2c_.describe() + "\n";
  size_t nacked = 0;
  for (const BusTransaction &t : i2c_.transactions()) {
    nacked += t.nacked ? 1U : 0U;
  }
  std::snprintf(buf, sizeof buf,
                "  I2C1 bus: %zu transactions, %zu not acknowledged, %u anomalies\n",
                i2c_.transactions().size(), nacked, i2c_.anomalies());
  s += buf;
  s += "  " + usart_.describe() + ", " + std::to_string(usart_.bytes().size()) + " bytes sent\n";
  s += "  pins: " + gpio_.describe_pin(Gpio::kPortB, 6) + "; " +
       gpio_.describe_pin(Gpio::kPortB, 7) + "; " + gpio_.describe_pin(Gpio::kPortA, 9) + "; " +
       gpio_.describe_pin(Gpio::kPortA, 10) + "\n";
  if (sensor_) {
    const uint32_t n = sensor_->transaction_count();
    const uint32_t r = sensor_->resets();
    std::snprintf(buf, sizeof buf, "  sensor: %s at 0x%02X, %u transaction%s, %u soft reset%s\n",
                  opt_.chip == ChipKind::bme280 ? "BME280" : "BMP280", opt_.address, n,
                  n == 1 ? "" : "s", r, r == 1 ? "" : "s");
    s += buf;
  } else {
    s += "  sensor: none\n";
  }
  std::string injected;
  for (const BusFault &f : opt_.bus_faults) {
    static const char *const kKinds[] = {"absent", "nack", "stretch", "busy",
                                         "stuck",  "berr", "arlo"};
    injected += std::string(injected.empty() ? "" : ", ") + kKinds[static_cast<int>(f.kind)] + ":" +
                std::to_string(f.transaction);
    if (f.kind == BusFault::Kind::stretch || f.kind == BusFault::Kind::busy) {
      injected += ":" + std::to_string(f.hold_ms);
    }
  }
  if (opt_.hse_dead) {
    injected += std::string(injected.empty() ? "" : ", ") + "hse-dead";
  }
  if (opt_.usart_stuck) {
    injected += std::string(injected.empty() ? "" : ", ") + "usart-stuck";
  }
  if (!injected.empty()) {
    s += "  injected: " + injected + "\n";
  }
  for (const std::string &w : ctx_.warnings) {
    s += "  warning: " + w + "\n";
  }
  if (ctx_.faults.empty()) {
    s += "  faults: none seen\n";
  }
  for (const Fault &f : ctx_.faults) {
    std::snprintf(buf, sizeof buf, "  FAULT %s at %.3f ms: %s; address 0x%08X; in %s%s\n",
                  fault_name(f.kind), to_ms(f.when), f.what.c_str(), f.address,
                  f.imprecise ? "the block at " : "", where(f.pc).c_str());
    s += buf;
  }
  return s;
}

}  // namespace emu
