// What the board asks of every memory-mapped register block: where it sits, how the bus reads and
// writes it, when it next has something to do, how a reset bit clears it, and what it reports at
// the end of a run. The board maps, traces and dispatches every block through this interface.
#ifndef EMULATOR_PERIPHERAL_H
#define EMULATOR_PERIPHERAL_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "context.h"

namespace emu {

class Peripheral {
 public:
  Peripheral(const char *name, uint32_t base, uint32_t size)
      : name_(name), base_(base), size_(size) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral &) = delete;
  Peripheral &operator=(const Peripheral &) = delete;

  const char *name() const { return name_; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }

  // `offset` is word aligned; `width` is the access width in bytes (1, 2 or 4). A read returns the
  // whole register and the board picks the bytes asked for; a write gets the whole register with
  // the stored bytes merged in (see narrow_store_base).
  virtual uint32_t read(uint32_t offset, unsigned width) = 0;
  virtual void write(uint32_t offset, unsigned width, uint32_t value) = 0;

  // Narrow stores: whether the register takes byte and halfword stores as a matter of course
  // (no warning), and the value the bytes not stored keep.
  virtual bool narrow_store_ok(uint32_t /*offset*/) const { return false; }
  virtual uint32_t narrow_store_base(uint32_t /*offset*/) { return 0; }

  // The next moment the block changes on its own (kNever: none), and catching up to ctx.now. The
  // SoC asks only the blocks that say they keep time.
  virtual bool keeps_time() const { return false; }
  virtual Time next_event() const { return kNever; }
  virtual void advance() {}
  // The block's reset bit in RCC was set.
  virtual void reset() {}

  // Lines for the run's summary, without indentation or newline.
  virtual void summary(std::vector<std::string> & /*lines*/) const {}

  // The register as `--trace regs` and warnings name it.
  virtual std::string register_name(uint32_t offset) const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s+0x%03X", name_, offset);
    return buf;
  }

 private:
  const char *name_;
  uint32_t base_;
  uint32_t size_;
};

}  // namespace emu

#endif  // EMULATOR_PERIPHERAL_H
