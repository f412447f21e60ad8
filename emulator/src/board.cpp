// The board: the core over the chip, the devices on I2C1, and the console sink on USART1.
#include "board.h"

#include <algorithm>
#include <cstdio>

#include "bmp280_model.h"

namespace emu {
namespace {

MemoryLayout memory_layout(const BoardDescription &board) {
  MemoryLayout m;
  m.flash_size = board.flash_kb * 1024U;
  m.ram_size = board.ram_kb * 1024U;
  return m;
}

// A description's part was found when it was read; the shipped one stands in for none.
SocChip soc_chip(const BoardDescription &board) {
  const Part *part = find_part(board.mcu);
  return SocChip{part != nullptr ? part : &kDefaultPart, board.crystal_hz};
}

}  // namespace

Board::Board(Options options)
    : opt_(std::move(options)),
      soc_(ctx_,
           SocPins{opt_.board.i2c1_scl, opt_.board.i2c1_sda, opt_.board.console_tx,
                   opt_.board.console_rx},
           soc_chip(opt_.board)),
      core_(ctx_, soc_, soc_.scs(), CoreOptions{opt_.realtime, opt_.profile, opt_.warp},
            memory_layout(opt_.board)) {
  ctx_.trace = opt_.trace;
  Rcc &clock = soc_.rcc();
  clock.hse_dead = opt_.hse_dead;
  clock.hse_startup = opt_.hse_startup;
  Usart &console = soc_.usart1();
  console.stuck = opt_.usart_stuck;
  console.expected_baud = opt_.board.console_baud;
  console.cts_line_high = opt_.board.console_cts_high;
  console.capture_limit = opt_.capture_bytes;
  I2c &bus = soc_.i2c1();
  bus.log_limit = opt_.bus_log;
  soc_.on_core_clock = [this](uint64_t hclk) { core_.set_clock(hclk); };
  soc_.on_console_byte = [this](const SerialByte &b) {
    check_clock_tree_in_use();
    if (console_ != nullptr) {
      console_->byte(b);
    }
  };
  soc_.scs().active_exception = [this]() { return core_.active_exception(); };
  // The tick is the only interrupt a model raises: it can come unless masked, or unless a
  // handler of its priority or above runs.
  ctx_.interruptible = [this]() {
    const Scs &scs = soc_.scs();
    const uint32_t basepri = core_.reg(UC_ARM_REG_BASEPRI) & 0xFFU;
    return (core_.reg(UC_ARM_REG_PRIMASK) & 1U) == 0 &&
           (core_.reg(UC_ARM_REG_FAULTMASK) & 1U) == 0 &&
           (basepri == 0 || basepri > scs.priority(kExcSysTick)) && core_.active_exception() == 0 &&
           scs.tick_interrupts();
  };
  if (opt_.chip != ChipKind::none) {
    sensor_ = std::make_unique<sim::Bmp280Model>(
        opt_.chip == ChipKind::bme280 ? sim::Chip::bme280 : sim::Chip::bmp280, opt_.address);
    if (opt_.sensor_values) {
      scenario::apply_values(*opt_.sensor_values, *sensor_);
    }
    sensor_wire_ = std::make_unique<sim::FaultyTarget>(*sensor_, opt_.address);
    sensor_wire_->set_log_limit(opt_.sensor_log);
    for (const sim::FaultRule &rule : opt_.sensor_rules) {
      sensor_wire_->add_fault(rule);
    }
    bus_.add(*sensor_wire_);
    // The wire's own faults live in I2C1, not in the sensor.
    for (const WireFaultAt &f : opt_.wire_faults) {
      bus.inject(f.kind, f.transaction);
    }
  }
  // The board's own devices beside its sensor (the first BMP280/BME280 it lists), then those
  // the command line adds.
  std::vector<ExtraDevice> extra;
  bool sensor_listed = false;
  for (const BoardDevice &d : opt_.board.i2c1_devices) {
    const bool is_sensor = d.kind != BoardDevice::Kind::ack;
    if (is_sensor && !sensor_listed) {
      sensor_listed = true;
      continue;
    }
    extra.push_back(d);
  }
  extra.insert(extra.end(), opt_.devices.begin(), opt_.devices.end());
  opt_.devices = extra;
  for (const ExtraDevice &d : opt_.devices) {
    if (d.kind == ExtraDevice::Kind::ack) {
      devices_.push_back(std::make_unique<sim::AckOnlyDevice>(d.address7));
      device_wires_.push_back(nullptr);
      bus_.add(*devices_.back());
    } else {
      devices_.push_back(std::make_unique<sim::Bmp280Model>(
          d.kind == ExtraDevice::Kind::bme280 ? sim::Chip::bme280 : sim::Chip::bmp280, d.address7));
      device_wires_.push_back(std::make_unique<sim::FaultyTarget>(*devices_.back(), d.address7));
      bus_.add(*device_wires_.back());
    }
  }
  if (bus_.size() > 0) {
    bus.attach(&bus_);
  }
}

bool parse_device(const std::string &text, ExtraDevice &out, std::string &error) {
  std::string why;
  if (!parse_board_device(text, out, why)) {
    error = "bad --device " + why;
    return false;
  }
  return true;
}

Board::~Board() = default;

bool Board::power_on(std::string &error) {
  if (!core_.power_on(opt_.image, error)) {
    return false;
  }
  core_.set_clock(soc_.rcc().clocks().hclk);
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

// The first byte on USART1 comes after the bring-up: the core clock is normally the board's by
// then. Another one is a note only: a firmware that derives its tick, baud rate and bus timing
// from the clock registers runs the same on it, and each of those is judged on its own.
void Board::check_clock_tree_in_use() {
  if (clocks_checked_) {
    return;
  }
  clocks_checked_ = true;
  const ClockTree &c = soc_.rcc().clocks();
  if (c.sysclk != opt_.board_sysclk || c.hclk != opt_.board_hclk) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "at the first serial byte the core runs at SYSCLK %.3g, HCLK %.3g MHz; this "
                  "board runs at %.3g, %.3g MHz",
                  static_cast<double>(c.sysclk) / 1e6, static_cast<double>(c.hclk) / 1e6,
                  static_cast<double>(opt_.board_sysclk) / 1e6,
                  static_cast<double>(opt_.board_hclk) / 1e6);
    ctx_.note(buf);
  }
}

std::string Board::output() const {
  std::string s;
  for (const SerialByte &b : soc_.usart1().bytes()) {
    s.push_back(static_cast<char>(b.value));
  }
  return s;
}

}  // namespace emu
