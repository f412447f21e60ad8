// USART1 of the STM32F401, transmit side: SR (TXE, TC, CTS), DR, BRR, CR1 (UE, TE, RE, M, PCE,
// PS, OVER8), CR2 STOP, CR3 hardware flow control (CTSE, RTSE). Each frame takes its real time at
// the baud rate that BRR gives for PCLK2, and each byte is captured with its emulated time. A baud
// error is a note under 2 %, a warning from 2 % and a fault beyond what a receiver tolerates;
// another frame format than the one expected is a fault. With CTSE a frame starts only while
// nCTS (PA11 in AF7) is low; with RTSE nRTS (PA12) is driven as the receiver's readiness.
#ifndef EMULATOR_USART_H
#define EMULATOR_USART_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "context.h"
#include "soc/lines.h"
#include "peripheral.h"
#include "wires.h"

namespace emu {

struct SerialByte {
  Time start;  // start bit
  Time end;    // end of the stop bit(s), when a receiver has the byte
  uint8_t value;
};

class Usart final : public Peripheral {
 public:
  static constexpr uint32_t kBase = 0x40011000U;
  static constexpr uint32_t kSize = 0x400U;

  // `clock`: the block's clock line (APB2); `tx`: the pin the board routes TX to; `cts`, `rts`:
  // the pins of nCTS and nRTS (PA11 and PA12, in AF7).
  Usart(Context &ctx, const ClockLine &clock, const PinLine &tx, const PinLine &cts,
        const PinLine &rts)
      : Peripheral("USART1", kBase, kSize),
        ctx_(ctx),
        clock_(clock),
        tx_(tx),
        cts_(cts),
        rts_(rts) {
    reset();
  }
  void reset() override;

  uint32_t read(uint32_t offset);
  void write(uint32_t offset, uint32_t value);
  uint32_t read(uint32_t offset, unsigned /*width*/) override { return read(offset); }
  void write(uint32_t offset, unsigned /*width*/, uint32_t value) override { write(offset, value); }
  void summary(std::vector<std::string> &lines) const override {
    lines.push_back(describe() + ", " + std::to_string(sent_) + " bytes sent");
  }

  bool keeps_time() const override { return true; }
  Time next_event() const override { return frame_done_; }
  void advance() override;

  double baud() const;               // from BRR, OVER8 and the PCLK2 now in use; 0 if not clocked
  std::string frame_format() const;  // "8N1" and the like
  std::string describe() const;
  // The first `capture_limit` bytes sent, with their times, for tests; on_byte sees every one.
  const std::vector<SerialByte> &bytes() const { return bytes_; }
  // A byte handed over and not yet sent: the firmware is waiting on the line, not silent.
  bool sending() const { return tdr_full_ || (shifting_ && !shifting_idle_); }
  uint64_t sent() const { return sent_; }  // every byte that reached the TX pin, captured or not
  static constexpr std::size_t kDefaultCapture = std::size_t{1} << 18;
  std::size_t capture_limit = kDefaultCapture;

  uint32_t expected_baud = 9600;
  std::string expected_format = "8N1";
  bool stuck = false;  // fault: TXE never comes back after the first write
  std::function<void(const SerialByte &)> on_byte;
  // Records the frames on the TX pin (null: nothing recorded).
  void attach_wires(Wires *wires) { wires_ = wires; }

  // Hardware flow control. The level the other end holds nCTS at (low: ready to receive).
  bool cts_line_high = false;
  // nCTS as the transmitter sees it: low (asserted) only through PA11 in AF7.
  bool cts_asserted() const;
  // nRTS driven low: RTSE set and the receiver ready for a byte.
  bool rts_asserted() const;
  // A pin's configuration changed: nCTS may have been connected, cut off or have moved.
  void pins_changed();

 private:
  Time bit_time() const;
  unsigned frame_bits_x2() const;  // frame length in half bits (0.5 and 1.5 stop bits)
  void start_frame(bool idle, uint8_t value);
  void check_line();
  void draw_frame(const SerialByte &b);
  // Flow control: whether a data frame may start now, a waiting byte started once it may, and
  // the CTS flag on each change of nCTS.
  bool may_start();
  void resume();
  void follow_cts();
  void check_flow_control();
  void retime(Time old_bit);

  Context &ctx_;
  const ClockLine &clock_;
  PinLine tx_, cts_, rts_;
  bool cts_seen_ = false;  // nCTS asserted when last looked at
  uint32_t sr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  uint8_t tdr_ = 0;
  bool tdr_full_ = false;
  bool shifting_ = false, shifting_idle_ = false;
  uint8_t shift_ = 0;
  Time frame_start_ = 0, frame_done_ = kNever;
  bool line_checked_ = false;
  bool pin_reported_ = false;  // once a run, as the line stays where the firmware put it
  double checked_baud_ = 0;
  std::vector<SerialByte> bytes_;
  uint64_t sent_ = 0;
  uint32_t lost_ = 0;
  Wires *wires_ = nullptr;
};

}  // namespace emu

#endif  // EMULATOR_USART_H
