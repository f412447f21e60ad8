#include "soc/usart.h"

#include <cmath>
#include <cstdio>

#include "regs/gpio.h"
#include "regs/usart.h"

namespace emu {
namespace {

using namespace regs::usart;
using regs::gpio::MODE_AF;
using regs::gpio::OTYPE_PUSH_PULL;
using regs::gpio::PULL_UP;

constexpr uint8_t kPinFunction = 7;  // AF7: USART1
// A receiver samples mid-bit: up to about 2 % of error over a 10-bit frame still lands every
// sample in its bit, though with little margin left for the receiver's own clock; more fails.
constexpr double kBaudWarning = 0.005;
constexpr double kBaudTolerance = 0.02;

}  // namespace

void Usart::reset() {
  sr_ = USART_SR_RESET;
  brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  tdr_full_ = shifting_ = shifting_idle_ = false;
  frame_done_ = kNever;
  ctx_.events_dirty = true;
}

Time Usart::bit_time() const {
  const Time per_cycle = quanta_per_cycle(clock_.hz);
  if (per_cycle == kNever) {
    return kNever;
  }
  const uint32_t divisor =
      (cr1_ & USART_CR1_OVER8) != 0 ? ((brr_ >> 4) & 0xFFFU) * 8U + (brr_ & 0x7U) : brr_ & 0xFFFFU;
  if (divisor < 16U) {
    return kNever;  // USARTDIV below 1 does not run
  }
  return static_cast<Time>(divisor) * per_cycle;
}

double Usart::baud() const {
  const Time t = bit_time();
  if (t == kNever) {
    return 0;
  }
  return static_cast<double>(kQuantaPerSecond) / static_cast<double>(t);
}

unsigned Usart::frame_bits_x2() const {
  const unsigned data = (cr1_ & USART_CR1_M) != 0 ? 9U : 8U;
  static constexpr unsigned kStopX2[4] = {2, 1, 4, 3};
  return 2U * (1U + data) + kStopX2[(cr2_ >> USART_CR2_STOP_SHIFT) & 3U];
}

std::string Usart::frame_format() const {
  const bool parity = (cr1_ & USART_CR1_PCE) != 0;
  const unsigned data = ((cr1_ & USART_CR1_M) != 0 ? 9U : 8U) - (parity ? 1U : 0U);
  static const char *const kStop[4] = {"1", "0.5", "2", "1.5"};
  const char p = parity ? ((cr1_ & USART_CR1_PS) != 0 ? 'O' : 'E') : 'N';
  return std::to_string(data) + p + kStop[(cr2_ >> USART_CR2_STOP_SHIFT) & 3U];
}

std::string Usart::describe() const {
  if (brr_ == 0U && (cr1_ & USART_CR1_UE) == 0U) {
    return "USART1: never configured";
  }
  char buf[160];
  const double b = checked_baud_ > 0 ? checked_baud_ : baud();
  std::snprintf(
      buf, sizeof buf, "USART1: %.1f baud (%+.3f %% from %u), %s, BRR 0x%04X%s%s", b,
      expected_baud != 0 ? (b / expected_baud - 1.0) * 100.0 : 0.0, expected_baud,
      frame_format().c_str(), brr_, (cr1_ & USART_CR1_OVER8) != 0 ? ", OVER8" : "",
      lost_ != 0 ? (", " + std::to_string(lost_) + " bytes not on " + tx_.id.name()).c_str() : "");
  return buf;
}

void Usart::check_line() {
  if (line_checked_) {
    return;
  }
  line_checked_ = true;
  checked_baud_ = baud();
  const double error = expected_baud != 0
                           ? std::fabs(checked_baud_ / static_cast<double>(expected_baud) - 1.0)
                           : 0.0;
  if (error > kBaudWarning) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "USART1 runs at %.1f baud, %.2f %% from %u", checked_baud_,
                  (checked_baud_ / expected_baud - 1.0) * 100.0, expected_baud);
    if (error > kBaudTolerance) {
      ctx_.fault(FaultKind::baud_rate, kBase + BRR,
                 std::string(buf) +
                     ", the rate the other end listens at (the board description: "
                     "emulator/src/board_description.h, or --board FILE)",
                 false);
    } else {
      ctx_.warn(std::string(buf) + " (within 2 %, little margin for the receiver)");
    }
  }
  if (frame_format() != expected_format) {
    ctx_.fault(FaultKind::baud_rate, kBase + CR1,
               "USART1 frame " + frame_format() + ", expected " + expected_format, false);
  }
}

void Usart::start_frame(bool idle, uint8_t value) {
  const Time bit = bit_time();
  shifting_ = true;
  shifting_idle_ = idle;
  shift_ = value;
  frame_start_ = ctx_.now;
  frame_done_ = bit == kNever ? kNever : ctx_.now + bit * frame_bits_x2() / 2U;
  sr_ &= ~USART_SR_TC;
  ctx_.events_dirty = true;
  if (wires_ != nullptr && !idle) {
    wires_->claim(Claimant::usart, ctx_.now);  // drawn once sent
  }
}

void Usart::advance() {
  if (frame_done_ > ctx_.now) {
    return;
  }
  const Time end = frame_done_;
  frame_done_ = kNever;
  ctx_.changed();
  if (shifting_ && !shifting_idle_) {
    const PinConfig &tx = tx_.get();
    // Open drain on a line without an external pull-up: only the weak internal pull-up, if
    // any, can pull it high, and without one the line never rises.
    const bool drives_high = tx.otype == OTYPE_PUSH_PULL || tx.pull == PULL_UP;
    if (tx.otype != OTYPE_PUSH_PULL && tx.mode == MODE_AF) {
      ctx_.warn(tx.pull == PULL_UP
                    ? "USART1 TX (" + tx_.id.name() + ") open-drain with only the internal pull-up"
                    : "USART1 TX (" + tx_.id.name() +
                          ") open-drain with no pull-up: the line never goes high");
    }
    if (tx_.clocked() && tx.mode == MODE_AF && tx.af == kPinFunction && drives_high) {
      const SerialByte b{frame_start_, end, shift_};
      draw_frame(b);
      if ((ctx_.trace & kTraceSerial) != 0) {
        std::fprintf(ctx_.trace_out, "[%12.3f ms] usart1 0x%02X\n", to_ms(b.start), b.value);
      }
      ++sent_;
      if (bytes_.size() < capture_limit) {
        bytes_.push_back(b);
      }
      if (on_byte) {
        on_byte(b);
      }
    } else {
      ++lost_;
      if (drives_high) {
        ctx_.warn("USART1 sends while " + tx_.id.name() +
                  " is not AF7: bytes do not reach the line");
      }
    }
  }
  shifting_ = false;
  if (wires_ != nullptr) {
    wires_->release(Claimant::usart);
    wires_->advance(ctx_.now);
  }
  if (tdr_full_ && !stuck) {
    tdr_full_ = false;
    sr_ |= USART_SR_TXE;
    start_frame(false, tdr_);
  } else if (!tdr_full_) {
    sr_ |= USART_SR_TC;
  }
}

// The frame on TX: the start bit low, the data bits LSB first (the last one the parity bit when
// parity is on), the stop bits high, each a bit time from BRR.
void Usart::draw_frame(const SerialByte &b) {
  if (wires_ == nullptr) {
    return;
  }
  const Time bit = bit_time();
  const unsigned bits = (cr1_ & USART_CR1_M) != 0 ? 9U : 8U;
  uint32_t data = b.value;
  if ((cr1_ & USART_CR1_PCE) != 0) {
    const unsigned ones =
        static_cast<unsigned>(__builtin_popcount(data & ((1U << (bits - 1U)) - 1U)));
    const bool odd = (cr1_ & USART_CR1_PS) != 0;
    data =
        (data & ((1U << (bits - 1U)) - 1U)) | (((ones & 1U) != 0) != odd ? 1U << (bits - 1U) : 0U);
  }
  wires_->drive(Wire::tx, Driver::peripheral, false, b.start);
  for (unsigned i = 0; i < bits; ++i) {
    wires_->drive(Wire::tx, Driver::peripheral, ((data >> i) & 1U) != 0, b.start + (i + 1U) * bit);
  }
  wires_->drive(Wire::tx, Driver::peripheral, true, b.start + (bits + 1U) * bit);
}

uint32_t Usart::read(uint32_t offset) {
  if (!clock_.enabled) {
    return 0;
  }
  switch (offset) {
    case SR:
      return sr_;
    case DR:
      return 0;  // nothing is ever received
    case BRR:
      return brr_;
    case CR1:
      return cr1_;
    case CR2:
      return cr2_;
    case CR3:
      return cr3_;
    case GTPR:
      return gtpr_;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "USART1 register read", true);
      return 0;
  }
}

void Usart::write(uint32_t offset, uint32_t value) {
  if (!clock_.enabled) {
    ctx_.warn("write to USART1 while its clock is off: ignored, as on the chip");
    return;
  }
  ctx_.changed();
  switch (offset) {
    case SR:
      sr_ &= value | ~USART_SR_RC_W0;
      return;
    case DR: {
      const bool enabled = (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_TE) != 0;
      if (tdr_full_) {
        ctx_.warn("USART1 DR written while TXE = 0: a byte is lost");
      }
      tdr_ = static_cast<uint8_t>(value);
      sr_ &= ~(USART_SR_TXE | USART_SR_TC);
      if (!enabled) {
        tdr_full_ = true;
        ctx_.warn("USART1 DR written while the transmitter is disabled");
        return;
      }
      check_line();
      if (!shifting_ && !stuck) {
        sr_ |= USART_SR_TXE;
        start_frame(false, tdr_);
      } else {
        tdr_full_ = true;
      }
      return;
    }
    case BRR:
      brr_ = value & USART_BRR_MASK;
      line_checked_ = false;
      return;
    case CR1: {
      const bool was_on = (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_TE) != 0;
      cr1_ = value & USART_CR1_MASK;
      const bool on = (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_TE) != 0;
      line_checked_ = line_checked_ && was_on;
      // Enabling the transmitter sends an idle frame first.
      if (on && !was_on && !shifting_) {
        start_frame(true, 0);
      }
      if (!on) {
        shifting_ = false;
        frame_done_ = kNever;
        if (wires_ != nullptr) {
          wires_->release(Claimant::usart);  // a frame cut short is not drawn
        }
      }
      (void)USART_CR1_RE;
      return;
    }
    case CR2:
      cr2_ = value & USART_CR2_MASK;
      line_checked_ = false;
      return;
    case CR3:
      cr3_ = value & USART_CR3_MASK;
      return;
    case GTPR:
      gtpr_ = value & USART_GTPR_MASK;
      return;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "USART1 register write", true);
  }
}

}  // namespace emu
