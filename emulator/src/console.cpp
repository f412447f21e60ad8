// The program's console on USART1's TX line.
#include "console.h"

#include <cerrno>
#include <cstdio>

namespace emu {

void Console::byte(const SerialByte &b) {
  constexpr uint32_t kReportEnd = 0x0D0A0D0AU;  // "\r\n\r\n"
  tail_ = (tail_ << 8U) | b.value;
  if (tail_ == kReportEnd) {
    ++reports_;
  }
  if (opt_.echo_stdout && output_errno_ == 0) {
    echo(b);
  }
}

void Console::echo(const SerialByte &b) {
  bool ok = true;
  errno = 0;
  if (opt_.timestamps && line_start_) {
    ok = std::fprintf(stdout, "[%12.3f ms] ", to_ms(b.start)) > 0;
  }
  ok = ok && std::fputc(b.value, stdout) != EOF;
  line_start_ = b.value == '\n';
  if (ok && (opt_.flush_each_byte || b.value == '\n')) {
    ok = std::fflush(stdout) == 0;
  }
  if (!ok) {
    // Nobody can read what follows: the run ends here (the summary still goes to stderr).
    output_errno_ = errno != 0 ? errno : EIO;
    if (on_write_error) {
      on_write_error();
    }
  }
}

}  // namespace emu
