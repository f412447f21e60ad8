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
// How far the rate may be off. RM0368's tables of the USART receiver's tolerance to clock
// deviation give, for a receiver whose own divider is exact (DIV_Fraction 0, as at the nominal
// rate) and that takes the majority of three samples per bit (ONEBIT 0): 3.75 % with 16x
// oversampling and 2.50 % with 8x. A transmitter further off than that is not read right even by
// a receiver with a perfect clock: a fault. From 2 % on the margin for the receiver's own clock
// error and the line's distortion is gone on some boards: a warning. Below that it is a note.
constexpr double kBaudWarning = 0.02;
constexpr double kToleranceOver16 = 0.0375;
constexpr double kToleranceOver8 = 0.025;
// Differences below this are the rounding of a rate that is exact in BRR.
constexpr double kBaudNote = 1e-6;

}  // namespace

void Usart::reset() {
  sr_ = USART_SR_RESET;
  brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  tdr_full_ = shifting_ = shifting_idle_ = false;
  frame_done_ = kNever;
  cts_seen_ = false;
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
  char buf[200];
  const double b = checked_baud_ > 0 ? checked_baud_ : baud();
  std::string flow;
  if ((cr3_ & USART_CR3_CTSE) != 0) {
    flow += std::string(", CTS (nCTS ") + (cts_asserted() ? "low" : "high") + ")";
  }
  if ((cr3_ & USART_CR3_RTSE) != 0) {
    flow += std::string(", RTS (nRTS ") + (rts_asserted() ? "low" : "high") + ")";
  }
  std::snprintf(
      buf, sizeof buf, "USART1: %.1f baud (%+.3f %% from %u), %s, BRR 0x%04X%s%s%s", b,
      expected_baud != 0 ? (b / expected_baud - 1.0) * 100.0 : 0.0, expected_baud,
      frame_format().c_str(), brr_, (cr1_ & USART_CR1_OVER8) != 0 ? ", OVER8" : "", flow.c_str(),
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
  const bool over8 = (cr1_ & USART_CR1_OVER8) != 0;
  const double tolerance = over8 ? kToleranceOver8 : kToleranceOver16;
  if (error > kBaudNote) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "USART1 runs at %.1f baud, %.2f %% from %u", checked_baud_,
                  (checked_baud_ / expected_baud - 1.0) * 100.0, expected_baud);
    char limit[120];
    std::snprintf(limit, sizeof limit, "%.2f %% that a receiver tolerates at %s oversampling",
                  tolerance * 100.0, over8 ? "8x" : "16x");
    if (error > tolerance) {
      ctx_.fault(FaultKind::baud_rate, kBase + BRR,
                 std::string(buf) + ", beyond the " + limit +
                     " (the rate the other end listens at: the board description, "
                     "emulator/src/board_description.h, or --board FILE)",
                 false);
    } else if (error >= kBaudWarning) {
      ctx_.warn(std::string(buf) + ": within the " + limit +
                ", with no margin left for the receiver's own clock");
    } else {
      ctx_.note(std::string(buf) + " (under 2 %, inside a receiver's tolerance)");
    }
  }
  check_flow_control();
  if (frame_format() != expected_format) {
    ctx_.fault(FaultKind::baud_rate, kBase + CR1,
               "USART1 frame " + frame_format() + ", expected " + expected_format, false);
  }
}

// RM0368, hardware flow control: with CTSE the transmitter looks at nCTS before each frame and
// sends the next data only while nCTS is low; a frame under way when nCTS rises is completed.
// nCTS reaches the USART only through PA11 in AF7; a pin in another function leaves the input
// without a line, which the model takes as high (no frame starts). The idle frame that TE sends
// is not data and is not held.
bool Usart::cts_asserted() const {
  const PinConfig &p = cts_.get();
  return p.mode == MODE_AF && p.af == kPinFunction && !cts_line_high;
}

// With RTSE nRTS is low while the receiver can take a byte: enabled (UE, RE) with RXNE clear.
// This model receives nothing, so RXNE never rises; with the receiver off it is high.
bool Usart::rts_asserted() const {
  constexpr uint32_t kReceiving = USART_CR1_UE | USART_CR1_RE;
  return (cr3_ & USART_CR3_RTSE) != 0 && (cr1_ & kReceiving) == kReceiving;
}

bool Usart::may_start() {
  if ((cr3_ & USART_CR3_CTSE) == 0) {
    return true;
  }
  follow_cts();
  if (cts_asserted()) {
    return true;
  }
  const PinConfig &p = cts_.get();
  if (p.mode != MODE_AF || p.af != kPinFunction) {
    ctx_.warn("USART1 CTSE set while " + cts_.id.name() +
              " is not AF7: nCTS is connected to no pin and no frame starts");
  } else {
    ctx_.warn("USART1 CTSE set and the other end holds nCTS (" + cts_.id.name() +
              ") high: frames wait for it");
  }
  return false;
}

// The CTS flag: set by each change of nCTS while CTSE is set.
void Usart::follow_cts() {
  const bool now = cts_asserted();
  if (now != cts_seen_ && (cr3_ & USART_CR3_CTSE) != 0) {
    sr_ |= USART_SR_CTS;
  }
  cts_seen_ = now;
}

// A byte held by nCTS goes as soon as nCTS allows it.
void Usart::resume() {
  const bool enabled = (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_TE) != 0;
  follow_cts();
  if (enabled && tdr_full_ && !shifting_ && !stuck && may_start()) {
    tdr_full_ = false;
    sr_ |= USART_SR_TXE;
    start_frame(false, tdr_);
  }
}

void Usart::pins_changed() {
  if ((cr3_ & USART_CR3_CTSE) != 0) {
    ctx_.changed();
    resume();
  }
}

// Flow control the board does not use: a note when it changes nothing the other end sees.
void Usart::check_flow_control() {
  if ((cr3_ & USART_CR3_CTSE) != 0 && cts_asserted()) {
    ctx_.note("USART1 frames wait for nCTS on " + cts_.id.name() +
              " (CTSE), which this board's other end holds low");
  }
  if ((cr3_ & USART_CR3_RTSE) != 0) {
    const PinConfig &p = rts_.get();
    const bool routed = p.mode == MODE_AF && p.af == kPinFunction;
    ctx_.note("USART1 drives nRTS (RTSE)" +
              (routed ? " on " + rts_.id.name() : ", but " + rts_.id.name() + " is not AF7") +
              "; nothing on this board listens to it");
  }
}

// RM0368 on BRR: the baud counters take the new value as soon as it is written, so it should not
// change during communication. It does not say what becomes of the frame on the line; the model
// keeps the part already sent and runs the rest of it at the new rate from the write on. A frame
// that had no rate (BRR 0) starts over at the write.
void Usart::retime(Time old_bit) {
  if (!shifting_) {
    return;
  }
  const Time bit = bit_time();
  const Time frame = bit == kNever ? kNever : bit * frame_bits_x2() / 2U;
  if (bit == kNever) {
    frame_done_ = kNever;
  } else if (old_bit == kNever || frame_done_ == kNever) {
    frame_done_ = ctx_.now + frame;
  } else {
    const Time left = frame_done_ > ctx_.now ? frame_done_ - ctx_.now : 0;
    frame_done_ = ctx_.now + left / old_bit * bit + left % old_bit * bit / old_bit;
  }
  ctx_.events_dirty = true;
  if (!shifting_idle_) {
    ctx_.warn("USART1 BRR written while a frame is on " + tx_.id.name() +
              ": the rest of it goes at the new rate");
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
      // The console is not on the board's TX pin: nothing of it can reach the other end.
      if (drives_high && !pin_reported_) {
        pin_reported_ = true;
        ctx_.fault(
            FaultKind::pin_mismatch, kBase + DR,
            "USART1 sends while " + tx_.id.name() + " is not AF7: bytes do not reach the line",
            false);
      }
    }
  }
  shifting_ = false;
  if (wires_ != nullptr) {
    wires_->release(Claimant::usart);
    wires_->advance(ctx_.now);
  }
  if (tdr_full_ && !stuck && may_start()) {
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
      if (!shifting_ && !stuck && may_start()) {
        sr_ |= USART_SR_TXE;
        start_frame(false, tdr_);
      } else {
        tdr_full_ = true;
      }
      return;
    }
    case BRR: {
      const Time old_bit = bit_time();
      brr_ = value & USART_BRR_MASK;
      line_checked_ = false;
      if ((cr1_ & USART_CR1_TE) != 0) {
        retime(old_bit);
      }
      return;
    }
    case CR1: {
      const bool was_on = (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_TE) != 0;
      cr1_ = value & USART_CR1_MASK;
      const bool on = (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_TE) != 0;
      line_checked_ = line_checked_ && was_on;
      // Enabling the transmitter sends an idle frame first, at the rate BRR gives: none at all
      // while BRR is 0, and the line's timing is then whatever BRR is written later.
      if (on && !was_on && bit_time() == kNever && clock_.hz != 0) {
        char buf[120];
        std::snprintf(buf, sizeof buf,
                      "USART1 TE set while BRR is 0x%04X: the transmitter starts with no baud "
                      "rate",
                      brr_);
        ctx_.warn(buf);
      }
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
      resume();
      return;
    case GTPR:
      gtpr_ = value & USART_GTPR_MASK;
      return;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "USART1 register write", true);
  }
}

}  // namespace emu
