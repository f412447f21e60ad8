// The board: the core, the peripheral models wired to each other and to the sensor, the bus the
// core reaches them through, and the console's bytes.
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "bmp280_model.h"

namespace emu {

Board::Board(Options options)
    : opt_(std::move(options)),
      rcc_(ctx_),
      gpio_(ctx_, rcc_),
      i2c_(ctx_, rcc_, gpio_),
      usart_(ctx_, rcc_, gpio_),
      scs_(ctx_, rcc_),
      core_(ctx_, *this, scs_, CoreOptions{opt_.realtime, opt_.profile}) {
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
  scs_.active_exception = [this]() { return core_.active_exception(); };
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

Board::~Board() = default;

bool Board::power_on(std::string &error) {
  if (!core_.power_on(opt_.image, error)) {
    return false;
  }
  core_.set_clock(rcc_.clocks().hclk);
  return true;
}

FaultKind Board::run(Time duration) {
  core_.run_until(duration == kNever ? kNever : ctx_.now + duration);
  if (stop_requested()) {
    return FaultKind::none;
  }
  const Fault *f = stop_fault();
  return f != nullptr ? f->kind : FaultKind::none;
}

// ---------------------------------------------------------------------------------------------
// Faults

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
// The bus the core reaches the models through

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

void Board::advance() {
  for (const MappedBlock &m : map_) {
    m.peripheral->advance();
  }
}

bool Board::watch(uint32_t pc) {
  if (i2c_.starts() != last_starts_ || usart_.sending()) {
    last_starts_ = i2c_.starts();
    last_activity_ = ctx_.now;
    return true;
  }
  return ctx_.now - last_activity_ <= kSilenceLimit || silence(pc);
}

// Long without activity: a hang, unless a device holds SCL low (the firmware waits on it).
bool Board::silence(uint32_t pc) {
  if (!i2c_.scl_level()) {
    last_activity_ = ctx_.now;
    return true;
  }
  ctx_.fault(FaultKind::hang, pc,
             "nothing sent on USART1 and no I2C1 transaction for 10 s of board time", true);
  return false;
}

void Board::on_clocks(const ClockTree &before) {
  core_.set_clock(rcc_.clocks().hclk);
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

// The first byte on USART1 comes after the bring-up: the core clock is the board's by then. The
// bus prescalers may differ (a peripheral's own settings follow them); the core clock may not,
// the firmware's timing rests on it.
void Board::check_clock_tree_in_use() {
  if (clocks_checked_) {
    return;
  }
  clocks_checked_ = true;
  const ClockTree &c = rcc_.clocks();
  if (c.sysclk != opt_.board_sysclk || c.hclk != opt_.board_hclk) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "at the first serial byte the core runs at SYSCLK %.3g, HCLK %.3g MHz; this "
                  "board runs at %.3g, %.3g MHz",
                  static_cast<double>(c.sysclk) / 1e6, static_cast<double>(c.hclk) / 1e6,
                  static_cast<double>(opt_.board_sysclk) / 1e6,
                  static_cast<double>(opt_.board_hclk) / 1e6);
    ctx_.warn(buf);
  }
}

// ---------------------------------------------------------------------------------------------
// The console's bytes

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
    core_.finish();
  }
}

std::string Board::output() const {
  std::string s;
  for (const SerialByte &b : usart_.bytes()) {
    s.push_back(static_cast<char>(b.value));
  }
  return s;
}

}  // namespace emu
