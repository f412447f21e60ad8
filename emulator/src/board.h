// The STM32F401CC board around the ARM image: Unicorn as the Cortex-M4F core, flash and RAM as
// the silicon has them, the peripheral models on their addresses, the sensor on I2C1, and the
// run loop that counts cycles, delivers exceptions and skips the time the firmware only waits.
//
// The board's parts live in files of their own: board.cpp (composition, wiring, memory, run
// loop), peripherals.cpp (the table of register blocks), bus.cpp (peripheral accesses and
// invalid ones), block_cache.cpp (decoded blocks), exceptions.cpp (exception entry and return),
// idle.cpp (idle-loop skipping), fault_locate.cpp (the exact faulting instruction), summary.cpp
// and options.cpp (what the options turn into), board_debug.cpp (halting for a debugger).
#ifndef EMULATOR_BOARD_H
#define EMULATOR_BOARD_H

#include <unicorn/unicorn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "context.h"
#include "elf_image.h"
#include "gpio.h"
#include "i2c.h"
#include "peripherals.h"
#include "profile.h"
#include "rcc.h"
#include "scenario.h"
#include "scs.h"
#include "usart.h"

namespace sim {
class Bmp280Model;
}

namespace emu {

using ChipKind = scenario::Chip;

// How this board wires the chip: the sensor on I2C1 at PB6 (SCL) and PB7 (SDA), the serial
// console on USART1 at PA9 (TX) and PA10 (RX, idle high from the receiver).
inline constexpr unsigned kSclPin = 6, kSdaPin = 7;  // port B
inline constexpr unsigned kTxPin = 9, kRxPin = 10;   // port A

// A fault of the wire that I2C1 detects, at the address byte of transaction `transaction`.
struct WireFaultAt {
  I2c::WireFault kind;
  uint32_t transaction;
};

struct Options {
  std::string image;
  ChipKind chip = ChipKind::bme280;
  // Where the sensor answers: by default where the board's firmware looks, as in a scenario.
  uint8_t address = BOARD_SENSOR_ADDRESS7;
  bool realtime = false;
  bool timestamps = false;
  uint8_t trace = 0;
  bool hse_dead = false;
  bool usart_stuck = false;
  // The core clock this board is built for; a different one in use is reported.
  uint64_t board_sysclk = 84'000'000, board_hclk = 84'000'000;
  Time hse_startup = 2 * kQuantaPerMs;  // the crystal's start-up time
  // Values and faults for the sensor, applied once it exists (see board_scenario.h).
  std::function<void(sim::Bmp280Model &)> prepare_sensor;
  std::string injected;  // the injected faults, for the summary
  // BERR and ARLO at the address of a transaction, injected into I2C1.
  std::vector<WireFaultAt> wire_faults;
  uint32_t baud = 9600;
  bool echo_stdout = false;  // write the USART1 bytes to stdout as they arrive
  bool profile = false;      // count instructions per function (profile_report())
  // What stays in memory for inspection: the first bytes USART1 sent (Board::output()) and the
  // latest bus transactions (I2c::transactions()). A long run sets both to 0 and streams.
  std::size_t capture_bytes = Usart::kDefaultCapture;
  std::size_t bus_log = I2c::kDefaultLogLimit;
};

// RAM use as the run left it. The stack's high-water mark is the lowest byte below _estack that
// no longer holds the power-on junk pattern, searched between the end of the static data (or the
// heap break, once the heap grew) and _estack; the heap's extent is the C library's break
// __sbrk_heap_end, read from RAM.
struct MemoryUse {
  bool known = false;  // the image names _end, _estack and the two reserves
  uint32_t stack_reserve = 0, heap_reserve = 0;
  uint32_t stack_used = 0;          // bytes from the high-water mark up to _estack
  uint32_t stack_lowest = 0;        // the high-water mark's address
  bool stack_searched_all = false;  // no junk byte left in the region: at least stack_used
  bool heap_known = false;  // the image has __sbrk_heap_end; without it the heap cannot grow
  uint32_t heap_used = 0;   // bytes from _end up to the break; 0 while it never moved
};

// A debugger on the run loop (gdb_server.h). The board holds the core halted and asks the
// debugger what next; emulated time stands still meanwhile.
enum class HaltReason : uint8_t { attach, breakpoint, step, interrupt, fault };
enum class Resume : uint8_t { go, step, kill, detach };
class Board;
class Debugger {
 public:
  virtual ~Debugger() = default;
  // The core is halted: serve requests until the debugger resumes, steps, kills or detaches.
  virtual Resume halted(Board &board, HaltReason why) = 0;
  // Asked every few milliseconds of wall time while the core runs: true halts it (Ctrl-C).
  virtual bool interrupt_requested() = 0;
};

struct RunStats {
  Time emulated = 0;
  double wall_seconds = 0;
  uint64_t instructions = 0;
  uint64_t idle_skips = 0;
  Time skipped = 0;
  uint64_t exceptions = 0;
  double ratio() const { return wall_seconds > 0 ? to_ms(emulated) / 1000.0 / wall_seconds : 0.0; }
};

class Board {
 public:
  // What RAM holds at power-on: a start-up that does not zero .bss fails on it, and the stack's
  // high-water mark shows against it.
  static constexpr uint8_t kRamJunkByte = 0xA5U;

  explicit Board(Options options);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Loads the image and powers the board up; false with the reason in `error`.
  bool power_on(std::string &error);
  // Runs for `duration` of emulated time (kNever: until a fault or request_stop()).
  // Returns the kind of the fault that stopped it, or FaultKind::none.
  FaultKind run(Time duration);
  // Safe from a signal handler.
  static void request_stop();
  static bool stop_requested();

  // The debugger's side of the board (board_debug.cpp). attach_debugger() before run(): the core
  // then starts halted. The rest is for use while it is halted.
  void attach_debugger(Debugger *debugger);
  uint32_t debug_reg(int id);
  void debug_set_reg(int id, uint32_t value);
  // Bytes read from `address` on: RAM and flash directly, peripheral registers through their
  // models with the side effects a core read has. Returns how many were readable.
  size_t debug_read(uint32_t address, uint8_t *out, size_t n);
  bool debug_write(uint32_t address, const uint8_t *in, size_t n);
  bool debug_breakpoint(uint32_t address, bool set);
  void on_breakpoint(uint32_t address, HaltReason why);

  std::string summary() const;
  int exit_status() const;
  MemoryUse memory_use() const;
  // The instruction profile (Options::profile); empty without it.
  std::string profile_report();
  // Complete reports sent: texts that end in an empty CR LF line.
  uint64_t reports() const { return reports_; }

  const Context &context() const { return ctx_; }
  const Rcc &rcc() const { return rcc_; }
  const Gpio &gpio() const { return gpio_; }
  const I2c &i2c() const { return i2c_; }
  const Usart &usart() const { return usart_; }
  const Scs &scs() const { return scs_; }
  sim::Bmp280Model *sensor() { return sensor_.get(); }
  const ElfImage &image() const { return image_; }
  const RunStats &stats() const { return stats_; }
  std::string output() const;  // the bytes USART1 sent, up to Options::capture_bytes
  uint64_t bytes_sent() const { return usart_.sent(); }
  bool at_line_start() const { return line_start_; }
  // The errno of a failed write of the serial bytes to stdout (0: none); such a failure ends
  // the run. EPIPE means the reader went away.
  int output_error() const { return output_errno_; }
  std::string where(uint32_t address) const { return symbolize(image_, address); }
  const Fault *stop_fault() const;
  // A word of RAM or flash as the core would read it; false outside them.
  bool peek(uint32_t address, uint32_t &value) const;
  // To be called after the core's registers or RAM were written from outside the emulated code
  // (a debugger): the idle check proves "nothing changed" from the stores the code runs, and
  // exception entry reuses the FP registers it last saw, so both must start afresh.
  void state_written();

  // Exposed for the hooks.
  void on_block(uint32_t address, uint32_t size);
  void on_instruction(uint32_t address) { locate_.last = address; }
  void on_interrupt(uint32_t intno);
  bool on_invalid(uc_mem_type type, uint32_t address, int size, int64_t value);
  uint64_t on_mmio_read(unsigned region, uint32_t offset, unsigned size);
  void on_mmio_write(unsigned region, uint32_t offset, unsigned size, uint64_t value);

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
  };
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

  // block_cache.cpp
  Block &block(uint32_t address, uint32_t size);
  uint32_t fetch(uint32_t pc, bool &vfp, bool &store, bool &plain);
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
  void idle_check(Block &b);
  void go_idle(const Block &b, bool reads_io);
  void sleep_until_event(const char *why);
  // board_debug.cpp
  bool debug_block(uint32_t address, uint32_t size);
  bool debug_serve();
  void debug_after_start();
  uint32_t instructions_from(uint32_t from, uint32_t block, uint32_t size);
  // board.cpp
  void process_events();
  Time next_event() const;
  Time device_event() const;
  void fault(FaultKind kind, uint32_t address, const std::string &what);
  void finish();
  void pace();
  void emit(const SerialByte &b);
  bool read_word(uint32_t address, uint32_t &value);
  bool write_word(uint32_t address, uint32_t value);
  uint32_t reg(int id);
  void set_reg(int id, uint32_t value);
  void on_clocks(const ClockTree &before);
  // start_up.cpp
  void check_vector_table();
  void find_traps();
  void check_memory_at_main();
  void check_clock_tree_in_use();
  void on_reset_bits(unsigned bus, uint32_t bits);

  Options opt_;
  Context ctx_;
  Rcc rcc_;
  Gpio gpio_;
  I2c i2c_;
  Usart usart_;
  Scs scs_;
  std::vector<std::unique_ptr<Peripheral>> owned_;  // models only the peripheral table knows
  std::vector<MappedBlock> map_;                    // the peripheral table, in its order
  std::unique_ptr<sim::Bmp280Model> sensor_;
  ElfImage image_;
  uc_engine *uc_ = nullptr;
  std::vector<uint8_t> flash_, ram_;
  std::vector<uint8_t> ram_snapshot_;

  std::vector<Block> flash_blocks_;
  std::unordered_map<uint32_t, Block> other_blocks_;
  std::vector<std::pair<uint32_t, std::string>> traps_;
  uint32_t error_handler_lo_ = 1, error_handler_hi_ = 0;
  uint32_t main_ = 0xFFFFFFFFU;  // entry of main(), when the image names it
  bool main_checked_ = false;
  bool clocks_checked_ = false;
  // The board's activity: a byte on USART1 (or one waiting to leave), a START on I2C1, or SCL
  // held low by a device (the firmware waits on it). Ten seconds without any is a hang, even
  // when interrupts keep the core busy (the firmware's longest silence, the retry pause of the
  // sensor detection, is 2 s; its bus time-outs 5 s).
  static constexpr Time kSilenceLimit = 10 * kQuantaPerSecond;
  Time last_activity_ = 0;
  uint64_t last_starts_ = 0;

  Time qpc_ = 0;  // quanta per core cycle
  Time next_event_ = kNever;
  Time end_time_ = kNever;
  bool finished_ = false;
  uint64_t seq_ = 0;
  uint64_t mmio_accesses_ = 0;
  uint32_t active_exc_ = 0;

  // Idle detection (idle.cpp): a block that recurs with the same registers, RAM and model state.
  uint32_t cand_ = 0xFFFFFFFFU;
  uint64_t cand_seen_ = 0;
  int cand_stage_ = 0;
  std::array<uint32_t, 19> cand_regs_{};
  // The registers the idle check read at the start of block snap_seq_ (r0-r12, sp, lr, xPSR,
  // PRIMASK, BASEPRI, CONTROL): still the core's until that block runs.
  std::array<uint32_t, 19> snap_{};
  static constexpr size_t kSnapXpsr = 15, kSnapPrimask = 16, kSnapBasepri = 17, kSnapControl = 18;
  uint64_t snap_seq_ = 0;
  std::array<uint32_t, 33> cand_fp_{};
  uint64_t cand_version_ = 0, cand_exc_ = 0, cand_mmio_ = 0;
  uint64_t cand_iter_seq_ = 0;  // the block that began the iteration being checked
  uint64_t last_store_seq_ = 0, last_vfp_seq_ = 0;  // the last block that may store, or uses FP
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
  uint64_t reports_ = 0;
  uint32_t tail_ = 0;  // the last four bytes sent, for counting reports
  // The attached debugger and what it asked for (board_debug.cpp).
  struct Debug {
    Debugger *debugger = nullptr;
    bool halted = false;
    HaltReason why = HaltReason::attach;
    bool stepping = false;
    unsigned step_blocks = 0;
    uint32_t step_next = 0;  // where a step that does not branch ends
    uc_hook step_hook = 0;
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
  bool line_start_ = true;
  int output_errno_ = 0;
  std::vector<uc_hook> hooks_;
  std::vector<std::unique_ptr<std::pair<Board *, unsigned>>> regions_;
};

}  // namespace emu

#endif  // EMULATOR_BOARD_H
