// Cutting a serial capture into the texts the firmware sent.
#include "serial_texts.h"

#include "hal_host.h"

namespace test_support {

std::vector<SentText> split_texts(const std::vector<Frame> &frames) {
  constexpr double kIdleMs = kFrameMs / 2.0;  // half a frame
  std::vector<SentText> out;
  bool open = false;
  for (const Frame &f : frames) {
    if (open && f.start_ms - out.back().end_ms > kIdleMs) {
      open = false;  // the line fell idle inside a text: what came so far is a text of its own
    }
    if (!open) {
      out.push_back(SentText{"", f.start_ms, f.end_ms});
      open = true;
    }
    SentText &t = out.back();
    t.bytes.push_back(static_cast<char>(f.value));
    t.end_ms = f.end_ms;
    const std::string &b = t.bytes;
    const bool report = b.rfind("Pressure:", 0) == 0;
    if ((!report && f.value == '\n') ||
        (report && b.size() >= 4 && b.compare(b.size() - 4, 4, "\r\n\r\n") == 0)) {
      open = false;
    }
  }
  return out;
}

std::vector<Frame> host_serial_frames() {
  std::vector<Frame> frames;
  for (const hal_host::SerialByte &b : hal_host::serial_out()) {
    frames.push_back(Frame{b.value, static_cast<double>(b.start_us) / 1000.0,
                           static_cast<double>(b.end_us) / 1000.0});
  }
  return frames;
}

}  // namespace test_support
