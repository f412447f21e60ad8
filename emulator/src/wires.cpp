#include "wires.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emu {
namespace {

// VCD identifiers, one printable character each, and the names a decoder and a viewer see.
constexpr char kIds[] = "!\"#$%&'()*";
const char *const kNames[] = {"SCL",        "SDA",        "TX",    "SCL_MASTER", "SCL_SENSOR",
                              "SDA_MASTER", "SDA_SENSOR", "FAULT", "CONTENTION", "HALT"};

struct Unit {
  Time quanta;
  const char *name;
};
// A unit below 10 ns gives the decoder more samples than it can take; above 10 us the 9600 baud
// line no longer decodes.
constexpr Unit kUnits[] = {{84, "10ns"}, {840, "100ns"}, {8400, "1us"}, {84000, "10us"}};

}  // namespace

Time Wires::parse_resolution(const std::string &text) {
  for (const Unit &u : kUnits) {
    if (text == u.name) {
      return u.quanta;
    }
  }
  return 0;
}

std::string Wires::resolution_name(Time resolution) {
  for (const Unit &u : kUnits) {
    if (u.quanta == resolution) {
      return u.name;
    }
  }
  return "?";
}

bool Wires::open(const WiresOptions &options, std::string &error) {
  opt_ = options;
  out_ = std::fopen(opt_.path.c_str(), "w");
  if (out_ == nullptr) {
    error = "cannot write " + opt_.path + ": " + std::strerror(errno);
    return false;
  }
  buffer_.reserve(1U << 16);
  slot_.fill(true);
  slot_[kFaultSlot] = slot_[kContentionSlot] = slot_[kHaltSlot] = false;
  line_.fill(true);
  // The "pulled low by" lines and the markers are high while it is so.
  for (const Line l :
       {kSclMaster, kSclSensor, kSdaMaster, kSdaSensor, kFault, kContention, kHalt}) {
    line_[l] = false;
  }
  pending_ = line_;
  return true;
}

Wires::~Wires() {
  if (out_ != nullptr) {
    std::fclose(out_);
  }
}

void Wires::drive(Wire wire, Driver who, bool level, Time at) {
  if (out_ == nullptr) {
    return;
  }
  const unsigned d = static_cast<unsigned>(who);
  const uint8_t slot = wire == Wire::tx    ? kTxSlot
                       : wire == Wire::scl ? static_cast<uint8_t>(d)
                                           : static_cast<uint8_t>(kDrivers + d);
  push(slot, level, at);
}

void Wires::mark(Marker marker, Time at) {
  if (out_ == nullptr) {
    return;
  }
  const uint8_t slot = marker == Marker::fault        ? kFaultSlot
                       : marker == Marker::contention ? kContentionSlot
                                                      : kHaltSlot;
  push(slot, true, at);
  push(slot, false, at + opt_.resolution);  // a pulse one unit wide
}

void Wires::push(uint8_t slot, bool level, Time at) {
  queue_.push(Edge{at, seq_++, slot, level});
  if (queue_.size() > kQueueLimit) {
    // A claim held too long: write the oldest edges regardless, so memory stays bounded.
    flush(queue_.top().at + 1);
  }
}

void Wires::claim(Claimant who, Time since) {
  claims_[static_cast<unsigned>(who)] = since;
}

void Wires::advance(Time now) {
  if (out_ == nullptr || queue_.empty()) {
    return;
  }
  const Time held = *std::min_element(claims_.begin(), claims_.end());
  flush(std::min(now, held));
}

void Wires::flush(Time upto) {
  while (!queue_.empty() && queue_.top().at < upto) {
    Edge e = queue_.top();
    queue_.pop();
    e.at = std::max(e.at, written_);  // only after the queue overflowed
    written_ = e.at;
    apply(e);
  }
}

void Wires::apply(const Edge &e) {
  slot_[e.line] = e.level;
  const auto all_high = [this](unsigned first) {
    return slot_[first] && slot_[first + 1] && slot_[first + 2];
  };
  const unsigned p = static_cast<unsigned>(Driver::peripheral);
  const unsigned g = static_cast<unsigned>(Driver::gpio);
  const unsigned s = static_cast<unsigned>(Driver::sensor);
  set_line(kScl, all_high(0), e.at);
  set_line(kSda, all_high(kDrivers), e.at);
  set_line(kTx, slot_[kTxSlot], e.at);
  if (opt_.extra_lines) {
    set_line(kSclMaster, !(slot_[p] && slot_[g]), e.at);
    set_line(kSclSensor, !slot_[s], e.at);
    set_line(kSdaMaster, !(slot_[kDrivers + p] && slot_[kDrivers + g]), e.at);
    set_line(kSdaSensor, !slot_[kDrivers + s], e.at);
    set_line(kFault, slot_[kFaultSlot], e.at);
    set_line(kContention, slot_[kContentionSlot], e.at);
    set_line(kHalt, slot_[kHaltSlot], e.at);
  }
}

void Wires::set_line(Line line, bool level, Time at) {
  const Time unit = at / opt_.resolution;
  if (unit != gathering_) {
    write_time(unit);
  }
  pending_[line] = level;
  touched_[line] = true;
  // Away from the written level for a while, not only between two edges of the same moment.
  if (level != line_[line] && !away_[line]) {
    away_[line] = true;
    away_at_[line] = at;
  } else if (level == line_[line] && away_[line] && at == away_at_[line]) {
    away_[line] = false;
  }
}

void Wires::put(const char *text, std::size_t n) {
  buffer_.insert(buffer_.end(), text, text + n);
  if (buffer_.size() >= (1U << 16) - 64U) {
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) {
      failed_ = true;
    }
    bytes_ += buffer_.size();
    buffer_.clear();
  }
}

void Wires::write_header() {
  header_done_ = true;
  std::string h = "$version board-emulator $end\n";
  if (!opt_.comment.empty()) {
    h += "$comment " + opt_.comment + " $end\n";
  }
  const std::string unit = resolution_name(opt_.resolution);
  h += "$timescale " + unit.substr(0, unit.size() - 2) + " " + unit.substr(unit.size() - 2) +
       " $end\n$scope module board $end\n";
  const unsigned lines = opt_.extra_lines ? unsigned{kLines} : 3U;
  for (unsigned l = 0; l < lines; ++l) {
    h += std::string("$var wire 1 ") + kIds[l] + " " + kNames[l] + " $end\n";
  }
  h += "$upscope $end\n$enddefinitions $end\n";
  put(h.data(), h.size());
}

// Ends the time unit being gathered (its changes become the written levels, and are written when
// inside the window) and begins gathering `next`.
void Wires::write_time(Time next) {
  const Time unit = gathering_;
  gathering_ = next;
  if (unit == kNever) {
    return;
  }
  const Time from = opt_.from / opt_.resolution;
  const Time to = opt_.to == kNever ? kNever : opt_.to / opt_.resolution;
  const unsigned lines = opt_.extra_lines ? unsigned{kLines} : 3U;
  if (unit >= from && unit <= to) {
    char buf[32];
    if (!header_done_) {
      write_header();
      // The levels at the window's start, then this unit's changes (unless it is that start).
      int n = std::snprintf(buf, sizeof buf, "#%llu\n$dumpvars\n",
                            static_cast<unsigned long long>(from));
      put(buf, static_cast<std::size_t>(n));
      for (unsigned l = 0; l < lines; ++l) {
        const bool v = unit == from && touched_[l] ? pending_[l] : line_[l];
        buf[0] = v ? '1' : '0';
        buf[1] = kIds[l];
        buf[2] = '\n';
        put(buf, 3);
        if (unit == from) {
          line_[l] = v;
        }
      }
      put("$end\n", 5);
      last_stamp_ = from;
      if (unit == from) {
        away_.fill(false);  // the window's first levels are these
      }
    }
    // A pulse shorter than the unit is kept, one unit wide, rather than lost: its level now,
    // the level it returns to in the next unit.
    std::array<bool, kLines> back{};
    for (unsigned l = 0; l < lines; ++l) {
      if (touched_[l] && away_[l] && pending_[l] == line_[l]) {
        back[l] = true;
        pending_[l] = !line_[l];
      }
    }
    bool stamped = false;
    for (unsigned l = 0; l < lines; ++l) {
      if (!touched_[l] || pending_[l] == line_[l]) {
        continue;
      }
      if (!stamped) {
        const int n =
            std::snprintf(buf, sizeof buf, "#%llu\n", static_cast<unsigned long long>(unit));
        put(buf, static_cast<std::size_t>(n));
        stamped = true;
        last_stamp_ = unit;
      }
      line_[l] = pending_[l];
      buf[0] = line_[l] ? '1' : '0';
      buf[1] = kIds[l];
      buf[2] = '\n';
      put(buf, 3);
    }
    touched_.fill(false);
    away_.fill(false);
    if (std::find(back.begin(), back.end(), true) != back.end()) {
      // The next unit begins with the pulses' ends; its own changes come after them.
      if (next != unit + 1) {
        gathering_ = unit + 1;
      }
      for (unsigned l = 0; l < lines; ++l) {
        if (back[l]) {
          pending_[l] = !line_[l];
          touched_[l] = away_[l] = true;
          away_at_[l] = kNever;
        }
      }
      if (next != unit + 1) {
        write_time(next);
      }
    }
    return;
  }
  for (unsigned l = 0; l < kLines; ++l) {
    if (touched_[l]) {
      line_[l] = pending_[l];
    }
  }
  touched_.fill(false);
  away_.fill(false);
}

bool Wires::finish(Time now) {
  if (out_ == nullptr) {
    return true;
  }
  claims_.fill(kNever);
  flush(kNever);
  write_time(kNever);
  const Time end = std::min(now, opt_.to);
  if (!header_done_ && end >= opt_.from) {
    // Nothing changed inside the window: its start levels alone.
    gathering_ = opt_.from / opt_.resolution;
    write_time(kNever);
  }
  if (header_done_ && end / opt_.resolution > last_stamp_) {
    // The end of the recording, so a viewer shows the last levels up to it.
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "#%llu\n",
                                static_cast<unsigned long long>(end / opt_.resolution));
    put(buf, static_cast<std::size_t>(n));
  }
  if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) {
    failed_ = true;
  }
  bytes_ += buffer_.size();
  buffer_.clear();
  if (std::fclose(out_) != 0) {
    failed_ = true;
  }
  out_ = nullptr;
  return !failed_;
}

}  // namespace emu
