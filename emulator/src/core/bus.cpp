// Accesses the core makes outside RAM and flash: register reads and writes dispatched through
// the peripheral table (traced, narrow stores merged, logged for the fault replay), and the
// accesses that hit nothing, classified into faults.
#include <cstdio>
#include <string>

#include "core/cortex_m.h"

namespace emu {

// During a live run the access goes to the peripheral and its result is logged by index. During a
// fault replay the logged value is handed back instead, so the peripheral sees no second read and
// its state stays as the fault left it.
uint64_t CortexM::on_mmio_read(unsigned region, uint32_t offset, unsigned size) {
  // Reads and writes share this counter, so an index names the same access in the replay as in the
  // live run.
  const uint32_t index = locate_.mmio_n++;
  if (locate_.replaying) {
    if (replayed_fault(kSourceMmio, index, 0) || index >= kMmioLog) {
      uc_emu_stop(uc_);
      return 0;
    }
    return locate_.mmio[index];
  }
  // A stop may already be pending from an earlier fault; only the access that raises it is noted
  // as the source to find again.
  const bool fresh = !ctx_.stop;
  ++mmio_accesses_;
  const uint32_t aligned = offset & ~3U;
  Peripheral &p = bus_.region(region);
  const uint32_t v = p.read(aligned, size);
  if ((ctx_.trace & kTraceRegs) != 0) {
    std::fprintf(ctx_.trace_out, "[%12.3f ms] rd %-12s -> 0x%08X  (%s)\n", to_ms(ctx_.now),
                 p.register_name(aligned).c_str(), v, where(ctx_.pc).c_str());
  }
  if (ctx_.stop) {
    if (fresh) {
      note_fault_source(kSourceMmio, index, 0);
    }
    uc_emu_stop(uc_);
  }
  // The peripheral returns the whole aligned word, and the addressed bytes are cut out of it: a
  // byte read at offset 6 of 0x12345678 shifts by 16 and gives 0x34.
  const unsigned shift = 8U * (offset & 3U);
  const uint64_t mask = size >= 4 ? 0xFFFFFFFFULL : ((1ULL << (8U * size)) - 1U);
  const uint32_t out = static_cast<uint32_t>((v >> shift) & mask);
  // Accesses past the log are still counted, and a replay that reaches one gives up because it has
  // no value to return.
  if (index < kMmioLog) {
    locate_.mmio[index] = out;
  }
  return out;
}

void CortexM::on_mmio_write(unsigned region, uint32_t offset, unsigned size, uint64_t value) {
  const uint32_t index = locate_.mmio_n++;
  if (locate_.replaying) {
    if (replayed_fault(kSourceMmio, index, 0) || index >= kMmioLog) {
      uc_emu_stop(uc_);
    }
    // A replayed store is dropped: the live run already applied it to the peripheral.
    return;
  }
  const bool fresh = !ctx_.stop;
  ++mmio_accesses_;
  const uint32_t aligned = offset & ~3U;
  Peripheral &p = bus_.region(region);
  uint32_t v = static_cast<uint32_t>(value);
  if (size < 4) {
    // A narrow store changes only its own bytes of the register.
    if (!p.narrow_store_ok(aligned)) {
      ctx_.warn("narrow store to " + p.register_name(aligned));
    }
    // A byte store of 0xAB at offset 5 over 0x11223344 has shift 8 and mask 0xFF00, so the
    // register is written with 0x1122AB44.
    const uint32_t old = p.narrow_store_base(aligned);
    const unsigned shift = 8U * (offset & 3U);
    const uint32_t mask = ((size == 1 ? 0xFFU : 0xFFFFU) << shift);
    v = (old & ~mask) | ((v << shift) & mask);
  }
  if ((ctx_.trace & kTraceRegs) != 0) {
    std::fprintf(ctx_.trace_out, "[%12.3f ms] wr %-12s <- 0x%08X  (%s)\n", to_ms(ctx_.now),
                 p.register_name(aligned).c_str(), v, where(ctx_.pc).c_str());
  }
  p.write(aligned, size, v);
  if (ctx_.stop) {
    if (fresh) {
      note_fault_source(kSourceMmio, index, 0);
    }
    uc_emu_stop(uc_);
  }
}

bool CortexM::on_invalid(uc_mem_type type, uint32_t address, int size, int64_t value) {
  (void)size;
  (void)value;
  if (locate_.replaying) {
    // The result is not needed, since an invalid access ends the replay whether or not it matches.
    replayed_fault(kSourceInvalid, static_cast<uint32_t>(type), address);
    uc_emu_stop(uc_);
    return false;
  }
  const bool fresh = !ctx_.stop;
  const char *known = bus_.unmodelled(address);
  switch (type) {
    case UC_MEM_WRITE_PROT:
      fault(FaultKind::flash_write, address, "store into flash");
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      fault(FaultKind::invalid_jump, address, "jump to an address that holds no code");
      break;
    default: {
      // Every other type that lands here is worded as a read or load.
      const bool store = type == UC_MEM_WRITE_UNMAPPED;
      if (known != nullptr) {
        fault(FaultKind::unmodelled_register, address,
              std::string(store ? "write to " : "read of ") + known + ", which is not modelled");
      } else {
        fault(FaultKind::unmapped_access, address,
              store ? "store outside the memory map" : "load outside the memory map");
      }
      break;
    }
  }
  if (fresh && ctx_.stop) {
    note_fault_source(kSourceInvalid, static_cast<uint32_t>(type), address);
  }
  // Makes run_until() leave its loop before it would report Unicorn's error as a second fault,
  // even if fault() set no stop.
  finished_ = true;
  return false;
}

}  // namespace emu
