// The board description's default and its text format.
#include "board_description.h"

#include "context.h"
#include "soc/part.h"

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>

namespace emu {
namespace {

constexpr std::size_t kMaxFile = std::size_t{16} * 1024U;
constexpr std::size_t kMaxLine = 200;
constexpr unsigned kMaxSettings = 64;
constexpr std::size_t kMaxDevices = 8;

// One message from its parts, without a temporary string for each `+`.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) {
    // A part may view a temporary such as a std::to_string() result; that lives until the caller's
    // full expression ends, so copying it here is in time.
    out += p;
  }
  return out;
}

// Cuts blanks at both ends, including the '\r' that std::getline leaves on the lines of a CR LF
// file. A string of blanks alone returns early, since substr() throws when it starts at npos.
std::string trim(const std::string &s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) {
    return "";
  }
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Reads the whole string as one unsigned number up to `max`; `out` is written only on success.
// Base 0 takes decimal, 0x hex and leading-zero octal, so "0x50" equals "80" and "010" is 8.
bool parse_number(const std::string &text, uint64_t max, uint64_t &out) {
  // strtoull() itself would skip leading blanks and accept a sign, turning "-1" into a huge value,
  // so the first character has to be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;
  }
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Trailing text, as in "64k", leaves `end` short of the terminator. On overflow strtoull()
  // returns ULLONG_MAX, which exceeds each limit passed in this file.
  if (*end != '\0' || v > max) {
    return false;
  }
  out = v;
  return true;
}

// The part of a description: its mcu is always a known name, set only after find_part() found it.
const Part &known_part(const std::string &mcu) {
  const Part *const part = find_part(mcu);
  return part != nullptr ? *part : kDefaultPart;
}

std::string part_names() {
  std::string out;
  for (const Part &p : kParts) {
    out += out.empty() ? "" : ", ";
    out += p.name;
  }
  return out;
}

}  // namespace

BoardDescription default_board() {
  return BoardDescription{};
}

bool parse_pin(const std::string &text, PinId &out) {
  if (text.size() < 3 || text.size() > 4 || text[0] != 'P') {
    return false;
  }
  const char port = text[1];
  if (!((port >= 'A' && port <= 'E') || port == 'H')) {
    return false;
  }
  uint64_t n = 0;
  // A two-digit pin may not start with 0, so "PB6" passes and "PB06" does not; "PB0" has only
  // three characters and stays valid.
  if (!parse_number(text.substr(2), 15, n) || (text.size() == 4 && text[2] == '0')) {
    return false;
  }
  out = PinId{static_cast<uint8_t>(port - 'A'), static_cast<uint8_t>(n)};
  return true;
}

bool parse_board_device(const std::string &text, BoardDevice &out, std::string &error) {
  const size_t at = text.find('@');
  const std::string kind = text.substr(0, at);
  uint64_t a = 0;
  // The missing '@' is tested first: at + 1 would wrap to 0 there and the whole text would be read
  // as the address.
  if (at == std::string::npos || !parse_number(text.substr(at + 1), 0x77, a) || a < 0x08) {
    error = "'" + text + "': KIND@ADDRESS, ADDRESS a 7-bit address 0x08 to 0x77";
    return false;
  }
  if (kind == "bme280") {
    out.kind = BoardDevice::Kind::bme280;
  } else if (kind == "bmp280") {
    out.kind = BoardDevice::Kind::bmp280;
  } else if (kind == "ack") {
    out.kind = BoardDevice::Kind::ack;
  } else {
    error = "'" + text + "': KIND is bme280, bmp280 or ack";
    return false;
  }
  out.address7 = static_cast<uint8_t>(a);
  return true;
}

// Overlays the settings on the default board one line at a time and gives up at the first bad one,
// so a caller gets a complete description or none. Apart from devices and LEDs, a repeated key
// overwrites its earlier value.
std::optional<BoardDescription> parse_board(const std::string &text, const std::string &name,
                                            std::string &error) {
  BoardDescription d = default_board();
  d.name = name;
  if (text.size() > kMaxFile) {
    error = name + ": larger than " + std::to_string(kMaxFile / 1024) + " KB";
    return std::nullopt;
  }
  bool devices_given = false;
  bool flash_given = false, ram_given = false;
  unsigned settings = 0;
  std::istringstream in(text);
  std::string raw;
  for (unsigned line_no = 1; std::getline(in, raw); ++line_no) {
    const std::string where = name + ":" + std::to_string(line_no) + ": ";
    if (raw.size() > kMaxLine) {
      error = join({where, "line longer than ", std::to_string(kMaxLine), " characters"});
      return std::nullopt;
    }
    const std::string line = trim(raw.substr(0, raw.find('#')));
    if (line.empty()) {
      continue;
    }
    // Blank and comment lines were skipped above, so only settings use up the limit: 64 pass, the
    // 65th fails.
    if (++settings > kMaxSettings) {
      error = join({where, "more than ", std::to_string(kMaxSettings), " settings"});
      return std::nullopt;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      error = join({where, "expected KEY = VALUE"});
      return std::nullopt;
    }
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    uint64_t n = 0;
    PinId pin;
    std::string why;
    if (key == "mcu") {
      const Part *part = find_part(value);
      if (part == nullptr) {
        error = join({where, "mcu '", value, "': one of ", part_names()});
        return std::nullopt;
      }
      d.mcu = value;
      // The part's own memories, unless the file names smaller ones.
      d.flash_kb = flash_given ? d.flash_kb : part->flash_kb;
      d.ram_kb = ram_given ? d.ram_kb : part->ram_kb;
    } else if (key == "flash_kb" || key == "ram_kb") {
      const bool flash = key == "flash_kb";
      // The limit is that of the part known at this line, so sizes above the default part's need
      // their mcu line first.
      const Part &part = known_part(d.mcu);
      const uint64_t most = flash ? part.flash_kb : part.ram_kb;
      if (!parse_number(value, most, n) || n == 0) {
        error = join({where, key, " '", value, "': 1 to ", std::to_string(most), " (the ",
                      part.name, "'s own)"});
        return std::nullopt;
      }
      (flash ? d.flash_kb : d.ram_kb) = static_cast<uint32_t>(n);
      (flash ? flash_given : ram_given) = true;
    } else if (key == "crystal_hz") {
      const Part &part = known_part(d.mcu);
      if (!parse_number(value, UINT32_MAX, n)) {
        error = join({where, "crystal_hz '", value, "': a frequency in Hz"});
        return std::nullopt;
      }
      // This range test has to precede the division below: it also keeps n = 0 away from the
      // modulo.
      if (n < part.die->hse_min || n > part.die->hse_max) {
        error = join({where, "crystal_hz '", value, "': outside the ", part.name, "'s ",
                      std::to_string(part.die->hse_min / 1'000'000U), " to ",
                      std::to_string(part.die->hse_max / 1'000'000U), " MHz crystal range"});
        return std::nullopt;
      }
      // A crystal cycle must be a whole number of quanta: 8.4 GHz / 25 MHz is exactly 336 and 8
      // MHz gives 1050, but 26 MHz leaves a remainder and is refused.
      if (kQuantaPerSecond % n != 0) {
        error = join({where, "crystal_hz '", value, "': does not divide the emulator's ",
                      std::to_string(kQuantaPerSecond / 1'000'000U),
                      " MHz time quantum, so its cycles would drift"});
        return std::nullopt;
      }
      d.crystal_hz = static_cast<uint32_t>(n);
    } else if (key == "i2c1.scl" || key == "i2c1.sda" || key == "console.tx" ||
               key == "console.rx" || key == "led") {
      if (!parse_pin(value, pin)) {
        error = join({where, key, " '", value, "': a pin such as PB6 (ports A to E and H)"});
        return std::nullopt;
      }
      if (key == "i2c1.scl") {
        d.i2c1_scl = pin;
      } else if (key == "i2c1.sda") {
        d.i2c1_sda = pin;
      } else if (key == "console.tx") {
        d.console_tx = pin;
      } else if (key == "console.rx") {
        d.console_rx = pin;
      } else if (d.leds.size() < kMaxDevices) {
        d.leds.push_back(pin);
      }
    } else if (key == "i2c1.device") {
      BoardDevice dev;
      if (!parse_board_device(value, dev, why)) {
        error = join({where, "i2c1.device ", why});
        return std::nullopt;
      }
      // The first device line replaces the default bme280@0x76 instead of adding to it; later ones
      // append. Without such a line the default device stays.
      if (!devices_given) {
        d.i2c1_devices.clear();
        devices_given = true;
      }
      if (d.i2c1_devices.size() >= kMaxDevices) {
        error = join({where, "more than ", std::to_string(kMaxDevices), " devices on I2C1"});
        return std::nullopt;
      }
      d.i2c1_devices.push_back(dev);
    } else if (key == "console.baud") {
      if (!parse_number(value, 10'500'000, n) || n < 300) {
        error = join({where, "console.baud '", value, "': 300 to 10500000"});
        return std::nullopt;
      }
      d.console_baud = static_cast<uint32_t>(n);
    } else if (key == "console.frame") {
      // Nothing is stored: 8N1 is already the default in `d` and the only frame accepted.
      if (value != "8N1") {
        error = join({where, "console.frame '", value, "': the console checker knows 8N1"});
        return std::nullopt;
      }
    } else if (key == "console.cts") {
      if (value != "low" && value != "high") {
        error = join({where, "console.cts '", value, "': low or high"});
        return std::nullopt;
      }
      d.console_cts_high = value == "high";
    } else {
      error = join({where, "unknown key '", key, "'"});
      return std::nullopt;
    }
  }
  // An mcu line after the memory lines: the sizes given must fit the part named last.
  const Part &part = known_part(d.mcu);
  // Each size was checked only against the part known at its own line. If flash_kb = 256 passed
  // under the default part, a later mcu line naming a smaller one keeps 256 and is refused here.
  if (d.flash_kb > part.flash_kb || d.ram_kb > part.ram_kb) {
    error = join({name, ": flash_kb ", std::to_string(d.flash_kb), " and ram_kb ",
                  std::to_string(d.ram_kb), " exceed the ", part.name, "'s ",
                  std::to_string(part.flash_kb), " and ", std::to_string(part.ram_kb)});
    return std::nullopt;
  }
  return d;
}

std::optional<BoardDescription> read_board(const std::string &path, std::string &error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot read board description " + path;
    return std::nullopt;
  }
  // Asks for one byte more than the limit, so an oversized file yields 16385 bytes and
  // parse_board() rejects it without the rest being read.
  std::string text(kMaxFile + 1, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter file puts the stream in its fail state, which is expected here; gcount() tells how
  // much arrived, and the zero padding is cut off.
  text.resize(static_cast<size_t>(f.gcount()));
  return parse_board(text, path, error);
}

}  // namespace emu
