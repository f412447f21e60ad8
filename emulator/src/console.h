// What listens on USART1's TX line: the console sink the board hands each byte to, and the
// program's console, which counts the reports and echoes the bytes to standard output with
// their time stamps. The board itself only wires the pin to a sink.
#ifndef EMULATOR_CONSOLE_H
#define EMULATOR_CONSOLE_H

#include <cstdint>
#include <functional>

#include "soc/usart.h"

namespace emu {

// The other end of the console line.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void byte(const SerialByte &b) = 0;

 protected:
  ConsoleSink() = default;
  ConsoleSink(const ConsoleSink &) = default;
  ConsoleSink &operator=(const ConsoleSink &) = default;
};

struct ConsoleOptions {
  bool echo_stdout = false;      // write each byte to stdout as it arrives
  bool timestamps = false;       // "[   123.456 ms] " before each line, its first byte's start
  bool flush_each_byte = false;  // real time: a reader sees each byte, not each line
};

class Console final : public ConsoleSink {
 public:
  explicit Console(ConsoleOptions options) : opt_(options) {}

  void byte(const SerialByte &b) override;

  // Complete reports sent: texts that end in an empty CR LF line.
  uint64_t reports() const { return reports_; }
  bool at_line_start() const { return line_start_; }
  // The errno of a failed write to stdout (0: none); EPIPE means the reader went away. After
  // one, nothing more is written and `on_write_error` has been called once.
  int output_error() const { return output_errno_; }
  std::function<void()> on_write_error;

 private:
  void echo(const SerialByte &b);

  ConsoleOptions opt_;
  uint64_t reports_ = 0;
  uint32_t tail_ = 0;  // the last four bytes sent, for counting reports
  bool line_start_ = true;
  int output_errno_ = 0;
};

}  // namespace emu

#endif  // EMULATOR_CONSOLE_H
