// The Cortex-M4F core: Unicorn as the processor, the memory map, the block cache, exception entry
// and return, the idle proof, the replay that finds the exact faulting instruction, real-time
// pacing, and the debug port. The chip around it is reached through MmioBus and SystemControl
// only; the core runs until a time and leaves the rest to the board.
//
// Its parts live in files of their own: cortex_m.cpp (power-on, hooks, run loop, block hook),
// bus.cpp (accesses outside RAM and flash), block_cache.cpp (decoded blocks), exceptions.cpp
// (entry and return), idle.cpp (idle-loop skipping), fault_locate.cpp (the exact faulting
// instruction), start_up.cpp (vector table and memory at main), debug.cpp (the debug port),
// sleep.cpp (WFI and WFE) and warp.cpp (SysTick periods applied without running them).
#ifndef EMULATOR_CORE_CORTEX_M_H
#define EMULATOR_CORE_CORTEX_M_H

#include <unicorn/unicorn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context.h"
#include "core/debug_port.h"
#include "core/memory_map.h"
#include "core/mmio_bus.h"
#include "elf_image.h"
#include "profile.h"

namespace emu {

struct CoreOptions {
  bool realtime = false;  // pace emulated time to the wall clock
  bool profile = false;   // count instructions per function (profile_report())
  bool warp = true;       // apply SysTick periods that only move the tick without running them
};

class CortexM final : public DebugPort {
 public:
  // What RAM holds at power-on: a start-up that does not zero .bss fails on it, and the stack's
  // high-water mark shows against it.
  static constexpr uint8_t kRamJunkByte = 0xA5U;

  CortexM(Context &ctx, MmioBus &bus, SystemControl &control, CoreOptions options,
          const MemoryLayout &layout = {});
  ~CortexM() override;
  CortexM(const CortexM &) = delete;
  CortexM &operator=(const CortexM &) = delete;

  // Loads the image into flash, maps memory and the bus's regions and resets the core; false
  // with the reason in `error`.
  bool power_on(const std::string &path, std::string &error);
  // The core clock: the time one instruction takes.
  void set_clock(uint64_t hz) { qpc_ = quanta_per_cycle(hz); }
  // Runs until `end` of emulated time (kNever: until a fault or request_stop()).
  void run_until(Time end);
  // Safe from a signal handler.
  static void request_stop();
  static bool stop_requested();

  // The exception being handled (IPSR), 0 in thread mode.
  uint32_t active_exception() const { return active_exc_; }
  const ElfImage &image() const { return image_; }
  const MemoryMap &memory() const { return mem_; }
  bool peek(uint32_t address, uint32_t &value) const { return mem_.peek(address, value); }
  std::string where(uint32_t address) const { return symbolize(image_, address); }
  const RunStats &stats() const override { return stats_; }
  // Ends the run at the next block (a console that nobody reads).
  void finish();
  // The instruction profile; empty without CoreOptions::profile.
  std::string profile_report(uint64_t reports);
  // To be called after the core's registers or RAM were written from outside the emulated code
  // (a debugger): the idle proof holds "nothing changed" from the stores the code runs, and
  // exception entry reuses the FP registers it last saw, so both must start afresh.
  void state_written();

  // The debug port (debug.cpp). attach_debugger() before running: the core then starts halted.
  void attach_debugger(Debugger *debugger);
  uint32_t reg(int id) override;
  void set_reg(int id, uint32_t value) override;
  size_t read(uint32_t address, uint8_t *out, size_t n) override;
  bool write(uint32_t address, const uint8_t *in, size_t n) override;
  bool breakpoint(uint32_t address, bool set) override;

  // Exposed for the hooks.
  void on_block(uint32_t address, uint32_t size);
  void on_instruction(uint32_t address) { locate_.last = address; }
  void on_interrupt(uint32_t intno);
  bool on_invalid(uc_mem_type type, uint32_t address, int size, int64_t value);
  uint64_t on_mmio_read(unsigned region, uint32_t offset, unsigned size);
  void on_mmio_write(unsigned region, uint32_t offset, unsigned size, uint64_t value);
  void on_breakpoint(uint32_t address, HaltReason why);

 private:
  struct Block {
    uint32_t address = 0;
    uint32_t size = 0;
    uint16_t instructions = 0;
    uint8_t flags = 0;
    uint16_t fails = 0;
    uint32_t backoff = 0;
    uint32_t function = Profile::kUnresolved;  // the profile's cache of its function
    uint64_t last_seq = 0;
    // The one instruction of the block that can fault, when there is only one: a fault in the
    // block is at it, and the fault locator keeps no registers (kNoSole: none, or several).
    uint32_t sole = kNoSole;
    // Where the warp's decoded instructions of the block begin in warp_ops_, plus one (0: not
    // decoded yet).
    uint32_t warp_ops = 0;
  };
  static constexpr uint32_t kNoSole = 0xFFFFFFFFU;
  static constexpr uint8_t kBlockVfp = 1U << 0;
  static constexpr uint8_t kBlockTrap = 1U << 1;
  static constexpr uint8_t kBlockErrorHandler = 1U << 2;
  static constexpr uint8_t kBlockStore = 1U << 3;     // holds an instruction that may write memory
  static constexpr uint8_t kBlockPlain = 1U << 4;     // cannot fault: register arithmetic, branches
  static constexpr uint8_t kBlockMain = 1U << 5;      // the first block of main()
  static constexpr uint8_t kBlockSelfLoop = 1U << 6;  // a branch to itself: `b .`
  static constexpr uint8_t kBlockValid = 1U << 7;
  static constexpr uint64_t kNoUntil = 0xFFFFFFFFULL;  // uc_emu_start: no end address
  static constexpr uint64_t kLoopWindow = 48;          // blocks between two visits of a loop's head
  // s0-s31 and FPSCR, for reading and writing them in one call.
  static constexpr int kFpRegs = 32;
  static constexpr std::array<int, kFpRegs + 1> kFpIds = [] {
    std::array<int, kFpRegs + 1> ids{};
    for (int i = 0; i < kFpRegs; ++i) {
      ids[static_cast<size_t>(i)] = UC_ARM_REG_S0 + i;
    }
    ids[kFpRegs] = UC_ARM_REG_FPSCR;
    return ids;
  }();

  // The core registers read at the start of block `seq` (r0-r12, sp, lr, xPSR, PRIMASK,
  // BASEPRI, CONTROL): still the core's until that block runs. The idle proof reads them; the
  // fault locator and exception entry at the same block reuse them instead of asking again.
  struct EntrySnapshot {
    static constexpr size_t kRegs = 19;
    static constexpr size_t kXpsr = 15, kPrimask = 16, kBasepri = 17, kControl = 18;
    std::array<uint32_t, kRegs> regs{};
    uint64_t seq = 0;  // 0: none
    bool at(uint64_t block_seq) const { return seq == block_seq; }
  };

  // block_cache.cpp
  // The block at `address`: a flash block already decoded is found here, anything else in
  // decoded_block().
  Block &block(uint32_t address, uint32_t size) {
    const MemoryLayout &m = mem_.layout();
    if (address >= m.flash_base && address - m.flash_base < m.flash_size) {
      Block &b = flash_blocks_[(address - m.flash_base) >> 1];
      if ((b.flags & kBlockValid) != 0 && b.address == address && b.size == size) {
        return b;
      }
    }
    return decoded_block(address, size);
  }
  Block &decoded_block(uint32_t address, uint32_t size);
  uint32_t fetch(uint32_t pc, bool &vfp, bool &store, bool &plain);
  // Whether a plain instruction at `pc` branches to an address outside flash and RAM, where the
  // fetch of its target faults.
  bool branches_out(uint32_t pc);
  uint32_t fetch(uint32_t pc, bool &vfp) {
    bool store = false, plain = false;
    return fetch(pc, vfp, store, plain);
  }
  uint32_t first_vfp_instruction(const Block &b);
  void decode(Block &b);
  // fault_locate.cpp
  void prepare_fault_locate();
  void save_block_entry(const Block &b);
  void note_fault_source(uint8_t source, uint32_t a, uint32_t b);
  bool replayed_fault(uint8_t source, uint32_t a, uint32_t b);
  void locate_fault();
  // exceptions.cpp
  bool fp_frame_known() const { return fp_frame_seq_ != 0 && last_vfp_seq_ < fp_frame_seq_; }
  bool try_deliver(uint32_t return_address);
  // `at_block_start`: called from the block hook, before the block at return_address ran.
  bool enter_exception(unsigned exc, uint32_t return_address, bool at_block_start);
  void exception_return();
  // idle.cpp
  // The idle detector's part of a block start: the warp does the same for the blocks it applies.
  void visit(Block &b) {
    ++seq_;
    if (seq_ - b.last_seq <= kLoopWindow) {
      idle_check(b);
    }
    b.last_seq = seq_;
    if ((b.flags & (kBlockStore | kBlockVfp)) != 0) {
      last_store_seq_ = (b.flags & kBlockStore) != 0 ? seq_ : last_store_seq_;
      last_vfp_seq_ = (b.flags & kBlockVfp) != 0 ? seq_ : last_vfp_seq_;
    }
  }
  void idle_check(Block &b);
  void go_idle(const Block &b, bool reads_io);
  void skip_to(Time event);
  // sleep.cpp
  bool wakes();
  void sleep(uint32_t at);
  // warp.cpp
  struct WarpCpu;
  enum class Step : uint8_t { next, branch, sleep, abort };
  void warp();
  void warp_undo();
  void warp_registers(std::array<uint32_t, EntrySnapshot::kRegs> &regs) const;
  bool warp_period(WarpCpu &c, Time fire, Time limit, Time &now, uint64_t &instructions,
                   uint32_t back_at = 0);
  bool warp_exception_at(uint32_t address);
  void warp_read_fp_frame();
  // One instruction as the warp's interpreter runs it, decoded once per block from flash.
  struct WarpOp {
    uint32_t next = 0;   // the address after it
    uint32_t value = 0;  // its immediate, branch target or literal's address
    uint8_t kind = 0, a = 0, b = 0, d = 0;
  };
  WarpOp warp_decode(uint32_t pc) const;
  const WarpOp *warp_block_ops(Block &b);
  Step warp_exec(WarpCpu &c, const WarpOp &op);
  bool warp_load(uint32_t address, uint32_t &value);
  bool warp_store(WarpCpu &c, uint32_t address, uint32_t value);
  bool warp_enter(WarpCpu &c);
  bool warp_return(WarpCpu &c, uint32_t exc_return);
  uint32_t warp_flags(uint32_t x, uint32_t y, uint32_t carry, uint32_t &xpsr);
  void warp_note(uint8_t kind, uint32_t a, uint32_t b, uint8_t carry = 0);
  struct WarpRecord;
  struct WarpPeriod {  // what warp() applies of each period
    Time quiet, length, run;
    Time device;
    uint64_t instructions;
  };
  void warp_tick(const WarpPeriod &p, Time first, uint64_t n = 1);
  uint64_t warp_closed_span(const WarpRecord &r0, const WarpRecord &r1, const WarpCpu &c0,
                            const WarpCpu &c1, const WarpCpu &c2);
  uint64_t warp_closed(WarpCpu &c, const WarpCpu &c1, const WarpRecord &r0, const WarpRecord &r1,
                       uint64_t span, const WarpPeriod &p, uint64_t budget);
  // debug.cpp
  bool debug_block(uint32_t address, uint32_t size);
  bool debug_serve();
  void debug_after_start();
  // Gives back the instructions of the block under way from `address` on, which did not run.
  void give_back_from(uint32_t address);
  // The end address of the next uc_emu_start: a step's fall-through, or none.
  uint64_t run_end_address() const;
  uint32_t instructions_from(uint32_t from, uint32_t block, uint32_t size);
  Peripheral *peripheral_at(uint32_t address);
  // start_up.cpp
  void check_vector_table();
  void find_traps();
  void check_memory_at_main();
  // cortex_m.cpp
  void process_events();
  bool check_fpu_access(const Block &b, uint32_t address);
  void fault(FaultKind kind, uint32_t address, const std::string &what);
  void pace();
  void raw_set_reg(int id, uint32_t value);
  uint32_t raw_reg(int id);

  Context &ctx_;
  MmioBus &bus_;
  SystemControl &control_;
  CoreOptions opt_;
  MemoryMap mem_;
  ElfImage image_;
  uc_engine *uc_ = nullptr;
  std::vector<uint8_t> ram_snapshot_;

  std::vector<Block> flash_blocks_;
  std::unordered_map<uint32_t, Block> other_blocks_;
  std::vector<std::pair<uint32_t, std::string>> traps_;
  uint32_t error_handler_lo_ = 1, error_handler_hi_ = 0;
  uint32_t main_ = 0xFFFFFFFFU;  // entry of main(), when the image names it
  bool main_checked_ = false;

  Time qpc_ = 0;  // quanta per core cycle
  Time next_event_ = kNever;
  Time end_time_ = kNever;
  bool finished_ = false;
  uint64_t seq_ = 0;
  uint64_t mmio_accesses_ = 0;
  uint32_t active_exc_ = 0;

  EntrySnapshot snap_;

  // Sleep (sleep.cpp): the core stopped at WFI or WFE, resumed only by a wake-up.
  bool asleep_ = false;
  bool wfe_ = false;             // the sleep is a WFE's: an event ends it too
  bool event_register_ = false;  // set by exception entry and return and by SEV
  uint32_t sleep_at_ = 0;        // the sleeping instruction
  uint32_t last_sleep_at_ = 0;   // the previous sleep's instruction and block number (profile)
  uint64_t last_sleep_seq_ = 0;
  // The warp (warp.cpp): RAM words the period under trial overwrote, to undo it, and the tick
  // counter, the one word outside the stack the SysTick handler may change.
  std::vector<std::pair<uint32_t, uint32_t>> warp_undo_;
  struct {
    uint32_t at = 0, words = 0;  // the exception frame the period stacked (one at most)
    std::array<uint32_t, 26> old{};
  } warp_frame_;
  uint32_t warp_tick_ = 0;
  bool warp_tick_known_ = false;
  // While the warp tries a period, the interpreter whose registers the idle check reads instead
  // of the core's, and whether the check proved a loop idle (the period then runs on the core).
  const WarpCpu *warp_cpu_ = nullptr;
  bool warp_proven_ = false;
  struct Visited {
    Block *block;
    uint16_t fails;
    uint32_t backoff;
    uint64_t last_seq;
  };
  std::vector<Visited> warp_visited_;  // the detector's state of the blocks the period visited
  // What one period did, in order: the blocks it visited with the registers the idle check read
  // there, the exception entry, and the operands of every flag-setting addition, load, store and
  // value the path depends on. Two periods alike in all but values that move by the same step
  // let the ones after them be applied in closed form (warp_closed).
  struct WarpNote {
    uint8_t kind = 0;
    uint8_t carry = 0;
    uint32_t a = 0, b = 0;
    Block *block = nullptr;
  };
  struct WarpRecord {
    std::vector<WarpNote> notes;
    std::vector<std::array<uint32_t, EntrySnapshot::kRegs>> regs;
  };
  std::array<WarpRecord, 2> warp_records_;
  WarpRecord *warp_record_ = nullptr;  // the period under trial records here
  std::vector<uint32_t> warp_stored_;  // warp_closed_span's words written so far
  // warp_closed's view of a period: its visits in order, and each block's idle checks in it.
  std::vector<const WarpNote *> warp_visits_;
  std::vector<std::pair<Block *, uint32_t>> warp_checks_;
  // While warp_closed applies a period, the registers the idle check reads at the visit under
  // way: first + j * (second - first).
  struct {
    const std::array<uint32_t, EntrySnapshot::kRegs> *first = nullptr, *second = nullptr;
    uint32_t j = 0;
  } warp_walk_;
  std::vector<WarpOp> warp_ops_;  // the decoded blocks (Block::warp_ops)

  // Idle detection (idle.cpp): a block that recurs with the same registers, RAM and model state.
  struct Candidate {
    uint32_t address = 0xFFFFFFFFU;
    uint64_t seen = 0;
    int stage = 0;
    std::array<uint32_t, EntrySnapshot::kRegs> regs{};
    std::array<uint32_t, 33> fp{};
    uint64_t version = 0, exceptions = 0, mmio = 0;
    uint64_t iter_seq = 0;  // the block that began the iteration being checked
  } cand_;
  uint64_t last_store_seq_ = 0, last_vfp_seq_ = 0;  // the last block that may store, or uses FP
  // The idle detector's state before a period the warp tries, to put back if it is not kept.
  struct DetectorMark {
    Candidate cand;
    uint64_t seq, store_seq, vfp_seq, exceptions;
  };
  DetectorMark detector_mark() const;
  void detector_take_back(const DetectorMark &mark);
  // s0-s15 and FPSCR as last read or written by exception entry or return; they still hold
  // these values while no floating-point block has run from block fp_frame_seq_ on (0: unknown).
  std::array<uint32_t, 17> fp_frame_{};
  uint64_t fp_frame_seq_ = 0;

  // Precise fault addresses (fault_locate.cpp). Unicorn reports only the start of the block that
  // faulted, so each block start keeps the core registers and the MMIO reads that follow; after a
  // fault the block is replayed from there with a per-instruction hook until the same fault comes
  // back.
  static constexpr unsigned kEntryRegs = 16;    // r0-r12, sp, lr, xpsr
  static constexpr unsigned kMmioLog = 64;      // reads replayed per block
  static constexpr uint8_t kSourceInvalid = 1;  // a: access type, b: address
  static constexpr uint8_t kSourceMmio = 2;     // a: access index within the block
  static constexpr uint8_t kSourceCore = 3;     // a: exception number the core raised
  struct Locate {
    std::array<uint32_t, kEntryRegs> regs{};
    uint64_t regs_seq = 0;  // the block whose entry `regs` holds
    bool single = false;    // that block is one instruction: its start is the faulting one
    uint32_t sole = 0;      // that block's only instruction that can fault (Block::sole)
    bool plain = false;     // that block cannot fault: no registers kept
    std::array<void *, kEntryRegs> ptrs{};
    std::array<uint32_t, 33> fp{};  // s0-s31, fpscr
    std::array<void *, 33> fp_ptrs{};
    bool fp_saved = false;
    uint32_t block = 0, size = 0;
    uint16_t instructions = 0;
    uint32_t mmio_n = 0;
    std::array<uint32_t, kMmioLog> mmio{};
    // The fault to find again, and the replay's progress.
    uint8_t source = 0;
    uint32_t a = 0, b = 0;
    size_t fault_index = 0;
    bool replaying = false, entered = false, found = false;
    uint32_t last = 0;
  } locate_;

  std::unique_ptr<Profile> profile_;
  // The attached debugger and what it asked for (debug.cpp).
  struct Debug {
    Debugger *debugger = nullptr;
    bool halted = false;
    HaltReason why = HaltReason::attach;
    bool stepping = false;
    unsigned step_blocks = 0;
    uint32_t step_from = 0;       // the stepped instruction
    uint32_t step_next = 0;       // where a step that does not branch ends
    uint32_t skip = 0xFFFFFFFFU;  // a breakpoint the core resumes on, passed once
    uint32_t poll_blocks = 0;
    double next_poll = 0;
    uint32_t block = 0, block_size = 0;  // the block under way, and the counts at its start
    uint64_t block_instructions = 0, block_mmio = 0;
    std::unordered_map<uint32_t, uc_hook> breakpoints;
  } debug_;

  RunStats stats_;
  double wall_start_ = 0;
  Time run_start_ = 0;
  Time next_pace_ = 0;
  std::vector<uc_hook> hooks_;
  std::vector<std::unique_ptr<std::pair<CortexM *, unsigned>>> regions_;
};

}  // namespace emu

#endif  // EMULATOR_CORE_CORTEX_M_H
