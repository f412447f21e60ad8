/*
 * Emulates USART1's transmitter as a register block driven by two entry points: firmware writes
 * and the event loop's advance(). A write to DR fills tdr_ or goes straight into the shift
 * register; start_frame() sets the frame's end in frame_done_, and advance() finishes the frame at
 * that time, records its byte and loads the next one. SR's TXE and TC follow these moves, so
 * polling firmware waits as long as the line needs. The baud rate and frame format are judged at
 * the first enabled DR write after the set-up changed, since registers may pass through odd values
 * before that.
 */
#include "usart.h"

#include <cmath>
#include <cstdio>

namespace emu {
namespace {

constexpr uint32_t USART_SR_TC = 1U << 6;
constexpr uint32_t USART_SR_TXE = 1U << 7;
constexpr uint32_t USART_SR_RESET = USART_SR_TXE | USART_SR_TC;
constexpr uint32_t USART_SR_RC_W0 = 0x0360U;  // CTS, LBD, TC, RXNE
constexpr uint32_t USART_CR1_RE = 1U << 2;
constexpr uint32_t USART_CR1_TE = 1U << 3;
constexpr uint32_t USART_CR1_PS = 1U << 9;
constexpr uint32_t USART_CR1_PCE = 1U << 10;
constexpr uint32_t USART_CR1_M = 1U << 12;
constexpr uint32_t USART_CR1_UE = 1U << 13;
constexpr uint32_t USART_CR1_OVER8 = 1U << 15;
constexpr uint32_t USART_CR2_STOP_POS = 12;
// A receiver samples mid-bit: up to about 2 % of error over a 10-bit frame still lands every
// sample in its bit, though with little margin left for the receiver's own clock; more fails.
constexpr double kBaudWarning = 0.005;
constexpr double kBaudTolerance = 0.02;
constexpr unsigned kTxPin = 9;

}  // namespace

// Drops any frame in progress and any waiting byte, while the sent and lost counts and captured
// bytes live on. line_checked_ needs no clearing: with CR1 at zero, the next write that enables
// the transmitter clears it.
void Usart::reset() {
  sr_ = USART_SR_RESET;
  brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  tdr_full_ = shifting_ = shifting_idle_ = false;
  frame_done_ = kNever;
  ctx_.events_dirty = true;
}

Time Usart::bit_time() const {
  const Time per_cycle = quanta_per_cycle(rcc_.clocks().pclk2);
  if (per_cycle == kNever) {
    return kNever;
  }
  // With OVER8 the fraction has three bits, so the mantissa counts eighths. BRR 0x0683 without
  // OVER8 and 0x0D03 with it both give 1667 cycles per bit, about 9598 baud at 16 MHz.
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
  // Counted in half bits to keep 0.5 and 1.5 stop bits whole: 8N1 gives 2 * 9 + 2 = 20, and 1.5
  // stop bits give 21. Parity adds nothing, as it takes one of the M-selected data bits.
  return 2U * (1U + data) + kStopX2[(cr2_ >> USART_CR2_STOP_POS) & 3U];
}

std::string Usart::frame_format() const {
  const bool parity = (cr1_ & USART_CR1_PCE) != 0;
  // The parity bit replaces the top data bit: M = 0 with PCE reads as 7E1, M = 1 with PCE as 8E1.
  const unsigned data = ((cr1_ & USART_CR1_M) != 0 ? 9U : 8U) - (parity ? 1U : 0U);
  static const char *const kStop[4] = {"1", "0.5", "2", "1.5"};
  const char p = parity ? ((cr1_ & USART_CR1_PS) != 0 ? 'O' : 'E') : 'N';
  return std::to_string(data) + p + kStop[(cr2_ >> USART_CR2_STOP_POS) & 3U];
}

std::string Usart::describe() const {
  if (brr_ == 0U && (cr1_ & USART_CR1_UE) == 0U) {
    return "USART1: never configured";
  }
  char buf[160];
  // Prefers the rate found when bytes were sent, so a later clock or BRR change does not alter the
  // report.
  const double b = checked_baud_ > 0 ? checked_baud_ : baud();
  std::snprintf(buf, sizeof buf, "USART1: %.1f baud (%+.3f %% from %u), %s, BRR 0x%04X%s%s", b,
                expected_baud != 0 ? (b / expected_baud - 1.0) * 100.0 : 0.0, expected_baud,
                frame_format().c_str(), brr_, (cr1_ & USART_CR1_OVER8) != 0 ? ", OVER8" : "",
                lost_ != 0 ? (", " + std::to_string(lost_) + " bytes not on PA9").c_str() : "");
  return buf;
}

void Usart::check_line() {
  if (line_checked_) {
    return;
  }
  line_checked_ = true;
  checked_baud_ = baud();
  // A rate of 0 (no usable clock or divisor) gives an error of 1.0 and so ends as a fault. Against
  // 9600, 9700 baud is 1.04 % off and warns; 10000 is 4.17 % off and faults.
  const double error = expected_baud != 0
                           ? std::fabs(checked_baud_ / static_cast<double>(expected_baud) - 1.0)
                           : 0.0;
  if (error > kBaudWarning) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "USART1 runs at %.1f baud, %.2f %% from %u", checked_baud_,
                  (checked_baud_ / expected_baud - 1.0) * 100.0, expected_baud);
    if (error > kBaudTolerance) {
      ctx_.fault(FaultKind::baud_rate, kBase + 0x08, buf, false);
    } else {
      ctx_.warn(std::string(buf) + " (within 2 %, little margin for the receiver)");
    }
  }
  if (frame_format() != expected_format) {
    ctx_.fault(FaultKind::baud_rate, kBase + 0x0C,
               "USART1 frame " + frame_format() + ", expected " + expected_format, false);
  }
}

void Usart::start_frame(bool idle, uint8_t value) {
  const Time bit = bit_time();
  shifting_ = true;
  shifting_idle_ = idle;
  shift_ = value;
  frame_start_ = ctx_.now;
  // Multiplying before halving keeps odd half-bit counts exact to the quantum. Without a bit time
  // the frame never ends, so shifting_ stays set and the next byte holds TXE low.
  frame_done_ = bit == kNever ? kNever : ctx_.now + bit * frame_bits_x2() / 2U;
  sr_ &= ~USART_SR_TC;
  ctx_.events_dirty = true;
}

void Usart::advance() {
  if (frame_done_ > ctx_.now) {
    return;
  }
  // Saved first because start_frame() below may put the next frame's end into frame_done_.
  const Time end = frame_done_;
  frame_done_ = kNever;
  ctx_.changed();
  if (shifting_ && !shifting_idle_) {
    // The pin is looked at when the frame ends, so its set-up at that moment decides whether the
    // whole byte counts as sent or lost.
    const PinConfig tx = gpio_.pin(Gpio::kPortA, kTxPin);
    // Open drain on a line without an external pull-up: only the weak internal pull-up, if
    // any, can pull it high, and without one the line never rises.
    const bool drives_high = tx.otype == 0 || tx.pull == 1;
    if (tx.otype != 0 && tx.mode == 2) {
      ctx_.warn(tx.pull == 1 ? "USART1 TX (PA9) open-drain with only the internal pull-up"
                             : "USART1 TX (PA9) open-drain with no pull-up: the line never "
                               "goes high");
    }
    if (rcc_.gpio_clock(Gpio::kPortA) && tx.mode == 2 && tx.af == 7 && drives_high) {
      const SerialByte b{frame_start_, end, shift_};
      ++sent_;
      // The limit bounds memory alone; the count and on_byte go on beyond it.
      if (bytes_.size() < capture_limit) {
        bytes_.push_back(b);
      }
      if (on_byte) {
        on_byte(b);
      }
    } else {
      ++lost_;
      if (drives_high) {
        ctx_.warn("USART1 sends while PA9 is not AF7: bytes do not reach the line");
      }
    }
  }
  // Must come before start_frame(), which sets it again for a waiting byte.
  shifting_ = false;
  // With stuck set, a waiting byte stays in tdr_, and neither TXE nor TC comes back. TC returns
  // only when nothing is left to send.
  if (tdr_full_ && !stuck) {
    tdr_full_ = false;
    sr_ |= USART_SR_TXE;
    start_frame(false, tdr_);
  } else if (!tdr_full_) {
    sr_ |= USART_SR_TC;
  }
}

uint32_t Usart::read(uint32_t offset) {
  if (!rcc_.usart1_clock()) {
    return 0;
  }
  switch (offset) {
    case 0x00:
      return sr_;
    case 0x04:
      return 0;  // nothing is ever received
    case 0x08:
      return brr_;
    case 0x0C:
      return cr1_;
    case 0x10:
      return cr2_;
    case 0x14:
      return cr3_;
    case 0x18:
      return gtpr_;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "USART1 register read", true);
      return 0;
  }
}

void Usart::write(uint32_t offset, uint32_t value) {
  if (!rcc_.usart1_clock()) {
    ctx_.warn("write to USART1 while its clock is off: ignored, as on the chip");
    return;
  }
  ctx_.changed();
  switch (offset) {
    case 0x00:
      // These flags clear by writing 0, and writing 1 leaves them alone: 0xFFFFFFBF clears TC
      // only. TXE cannot be changed here.
      sr_ &= value | ~USART_SR_RC_W0;
      return;
    case 0x04: {
      const bool enabled = (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_TE) != 0;
      if (tdr_full_) {
        ctx_.warn("USART1 DR written while TXE = 0: a byte is lost");
      }
      tdr_ = static_cast<uint8_t>(value);
      sr_ &= ~(USART_SR_TXE | USART_SR_TC);
      if (!enabled) {
        // The byte is kept: once the transmitter is enabled, it follows the idle frame.
        tdr_full_ = true;
        ctx_.warn("USART1 DR written while the transmitter is disabled");
        return;
      }
      check_line();
      if (!shifting_ && !stuck) {
        // An idle shift register takes the byte at once, so TXE is back before the firmware can
        // read SR, and a second byte may follow straight away. Only that one waits, with TXE low.
        sr_ |= USART_SR_TXE;
        start_frame(false, tdr_);
      } else {
        tdr_full_ = true;
      }
      return;
    }
    case 0x08:
      brr_ = value & 0xFFFFU;
      line_checked_ = false;
      return;
    case 0x0C: {
      const bool was_on = (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_TE) != 0;
      cr1_ = value & 0xBFFFU;
      const bool on = (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_TE) != 0;
      // Switching the transmitter on asks for a new check of the line; a CR1 change while it stays
      // on does not.
      line_checked_ = line_checked_ && was_on;
      // Enabling the transmitter sends an idle frame first.
      if (on && !was_on && !shifting_) {
        // The idle frame lasts as long as a data frame, and advance() records no byte for it. A DR
        // write meanwhile waits in tdr_.
        start_frame(true, 0);
      }
      if (!on) {
        // Disabling cuts the current frame off: its byte is counted neither as sent nor as lost. A
        // byte in tdr_ stays for the next enable.
        shifting_ = false;
        frame_done_ = kNever;
      }
      (void)USART_CR1_RE;
      return;
    }
    case 0x10:
      cr2_ = value & 0x7F7FU;
      // The STOP bits change the frame format, so the next DR write must compare it again.
      line_checked_ = false;
      return;
    case 0x14:
      cr3_ = value & 0x0FFFU;
      return;
    case 0x18:
      gtpr_ = value & 0xFFFFU;
      return;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "USART1 register write", true);
  }
}

}  // namespace emu
