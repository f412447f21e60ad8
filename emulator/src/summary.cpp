// The summary a run ends with: time and speed, the core's run and sleep shares with the supply
// current they give, each peripheral's own lines in table order, the pins the board wires, the
// sensor, the faults injected, then the verdicts: notes, warnings and faults, each line led by its
// severity, and their count.
#include <cstdio>

#include "bmp280_model.h"
#include "board.h"

namespace emu {

MemoryUse Board::memory_use() const {
  MemoryUse m;
  const Symbol *end = find_symbol(core_.image(), "_end");
  const Symbol *estack = find_symbol(core_.image(), "_estack");
  const Symbol *heap = find_symbol(core_.image(), "_Min_Heap_Size");
  const Symbol *stack = find_symbol(core_.image(), "_Min_Stack_Size");
  if (end == nullptr || estack == nullptr || heap == nullptr || stack == nullptr ||
      estack->address <= end->address) {
    return m;
  }
  m.known = true;
  m.heap_reserve = heap->address;  // absolute symbols: the address is the size
  m.stack_reserve = stack->address;
  uint32_t low = end->address;
  if (const Symbol *brk = find_symbol(core_.image(), "__sbrk_heap_end")) {
    uint32_t value = 0;
    if (peek(brk->address, value)) {
      m.heap_known = true;
      if (value > end->address && value <= estack->address) {
        m.heap_used = value - end->address;
        low = value;
      }
    }
  }
  // The lowest byte of the region that the stack (or an exception frame) has written.
  uint32_t lowest = estack->address;
  for (uint32_t a = low; a < estack->address; ++a) {
    const uint32_t off = a - core_.memory().layout().ram_base;
    const std::vector<uint8_t> &ram = core_.memory().ram();
    if (off < ram.size() && ram[off] != kRamJunkByte) {
      lowest = a;
      break;
    }
  }
  m.stack_lowest = lowest;
  m.stack_used = estack->address - lowest;
  m.stack_searched_all = lowest == low && low < estack->address;
  return m;
}

std::string Board::summary() const {
  std::string s;
  char buf[512];
  const RunStats &ran = core_.stats();
  std::snprintf(buf, sizeof buf,
                "board-emulator: %.3f s emulated in %.3f s wall, %.1fx real time (%llu "
                "instructions, %llu idle skips covering %.3f s, %llu exceptions)\n",
                to_ms(ran.emulated) / 1000.0, ran.wall_seconds, ran.ratio(),
                static_cast<unsigned long long>(ran.instructions),
                static_cast<unsigned long long>(ran.idle_skips), to_ms(ran.skipped) / 1000.0,
                static_cast<unsigned long long>(ran.exceptions));
  s += buf;
  // Where the core spent the time: running (idle skips included: the core spins through them) or
  // asleep in WFI/WFE; and the tick periods the warp applied.
  if (ran.emulated > 0) {
    const double slept = 100.0 * static_cast<double>(ran.slept) / static_cast<double>(ran.emulated);
    std::snprintf(buf, sizeof buf,
                  "  core: ran %.1f %% of the time, asleep %.1f %% (WFI/WFE); %llu tick periods "
                  "of a wait applied without running them (%llu instructions)\n",
                  100.0 - slept, slept, static_cast<unsigned long long>(ran.warped_ticks),
                  static_cast<unsigned long long>(ran.warped_instructions));
    s += buf;
    // The part's typical current at the clocks the run had, over the same shares.
    const Rcc &clocks = soc_.rcc();
    s += "  " +
         describe_supply(*clocks.part().supply, clocks.mean_supply_clocks(), 1.0 - slept / 100.0,
                         slept / 100.0) +
         "\n";
  }
  std::vector<std::string> lines;
  for (const MappedBlock &m : soc_.blocks()) {
    m.peripheral->summary(lines);
  }
  for (const std::string &line : lines) {
    s += "  " + line + "\n";
  }
  const MemoryUse mem = memory_use();
  if (mem.known) {
    std::snprintf(buf, sizeof buf,
                  "  memory: stack high-water %s%u B of the %u B reserve (down to 0x%08X); heap ",
                  mem.stack_searched_all ? "at least " : "", mem.stack_used, mem.stack_reserve,
                  mem.stack_lowest);
    s += buf;
    std::snprintf(buf, sizeof buf, "used %u B of the %u B reserve%s\n", mem.heap_used,
                  mem.heap_reserve,
                  !mem.heap_known      ? " (no _sbrk in the image)"
                  : mem.heap_used == 0 ? " (never grown)"
                                       : "");
    s += buf;
  }
  // The pins this board wires: I2C1 and USART1.
  const SocPins &p = soc_.pins();
  const Gpio &ports = soc_.gpio();
  s += "  pins: " + ports.describe_pin(p.i2c1_scl.port, p.i2c1_scl.pin) + "; " +
       ports.describe_pin(p.i2c1_sda.port, p.i2c1_sda.pin) + "; " +
       ports.describe_pin(p.usart1_tx.port, p.usart1_tx.pin) + "; " +
       ports.describe_pin(p.usart1_rx.port, p.usart1_rx.pin) + "\n";
  for (const PinId &led : opt_.board.leds) {
    s += "  LED: " + ports.describe_pin(led.port, led.pin) + ", " +
         (ports.pin(led.port, led.pin).odr ? "high" : "low") + "\n";
  }
  if (sensor_) {
    const uint32_t n = sensor_wire_->transaction_count();
    const uint32_t r = sensor_->resets();
    std::snprintf(buf, sizeof buf, "  sensor: %s at 0x%02X, %u transaction%s, %u soft reset%s\n",
                  opt_.chip == ChipKind::bme280 ? "BME280" : "BMP280", opt_.address, n,
                  n == 1 ? "" : "s", r, r == 1 ? "" : "s");
    s += buf;
  } else {
    s += "  sensor: none\n";
  }
  for (size_t i = 0; i < devices_.size(); ++i) {
    const ExtraDevice &d = opt_.devices[i];
    const char *kinds[] = {"BMP280", "BME280", "acknowledging device"};
    const sim::FaultyTarget *wire = device_wires_[i].get();
    const uint32_t n =
        wire != nullptr
            ? wire->transaction_count()
            : static_cast<const sim::AckOnlyDevice *>(devices_[i].get())->transactions();
    std::snprintf(buf, sizeof buf, "  device: %s at 0x%02X, %u transaction%s %s\n",
                  kinds[static_cast<unsigned>(d.kind)], d.address7, n, n == 1 ? "" : "s",
                  wire != nullptr ? "on the bus" : "addressed to it");
    s += buf;
  }
  const std::string &injected = opt_.injected;
  if (!injected.empty()) {
    s += "  injected: " + injected + "\n";
  }
  for (const std::string &n : ctx_.notes) {
    s += "  note: " + n + "\n";
  }
  std::vector<std::string> warnings = ctx_.warnings;
  if (mem.known && mem.stack_used > mem.stack_reserve) {
    warnings.emplace_back("the stack grew past its reserve");
  }
  for (const std::string &w : warnings) {
    s += "  warning: " + w + "\n";
  }
  for (const Fault &f : ctx_.faults) {
    std::snprintf(buf, sizeof buf, "  fault: %s at %.3f ms: %s; address 0x%08X; in %s%s\n",
                  fault_name(f.kind), to_ms(f.when), f.what.c_str(), f.address,
                  f.imprecise ? "the block at " : "", where(f.pc).c_str());
    s += buf;
  }
  const auto count = [](size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  s += "  verdicts: " + count(ctx_.faults.size(), "fault") + ", " +
       count(warnings.size(), "warning") + ", " + count(ctx_.notes.size(), "note") + "\n";
  return s;
}

}  // namespace emu
