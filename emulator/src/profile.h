// The instruction profile of a run (--profile): executed instructions per function of the image,
// each split into polling and work as the idle detector sees them.
//
// Polling: the iterations of a loop that ran only blocks of iterations the idle detector proved
// to change nothing (registers, RAM, floating-point and model state all as at an earlier visit of
// the loop's head), plus the interrupt handlers taken meanwhile. An iteration runs from one visit
// of the head to the next. Work: all the rest, including each loop's first iterations when they
// run other blocks, and the iteration that leaves the loop.
#ifndef EMULATOR_PROFILE_H
#define EMULATOR_PROFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "elf_image.h"

namespace emu {

class Profile {
 public:
  static constexpr uint32_t kUnresolved = 0;

  explicit Profile(const ElfImage &image);

  // The function holding `address`, as an index for executed(); `cache` is the block's slot,
  // kUnresolved until the first call.
  uint32_t function_of(uint32_t address, uint32_t &cache) const;
  // A block with `instructions` instructions ran as block number `seq` of the run, in an
  // exception handler or in thread mode.
  void executed(uint64_t seq, uint32_t address, uint32_t function, uint32_t instructions,
                bool in_handler);
  // The idle detector proved that the iterations of the loop headed by `head` since block
  // `since` changed nothing.
  void proven(uint32_t head, uint64_t since, bool in_handler);

  struct Row {
    std::string name;
    uint64_t polling = 0, work = 0;
    uint64_t total() const { return polling + work; }
  };
  // Every function that ran, most instructions first.
  std::vector<Row> rows();
  // The table: `reports` complete reports were sent, for the figures per report cycle.
  std::string report(uint64_t reports, size_t top = 20);

 private:
  struct Entry {
    uint64_t seq;
    uint32_t address;
    uint32_t function;
    uint32_t instructions;
    bool in_handler;
    bool polling;
  };
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kJournal = size_t{1} << 18;  // entries kept open for a late proof
  static constexpr size_t kBodyMax = 256;              // blocks of one loop's iterations

  bool is_visit(const Entry &e) const {
    return e.address == head_ && e.in_handler == head_in_handler_;
  }
  // The iteration that the visit at journal index `end` closes: marked polling when it ran only
  // the loop's blocks; the index of the visit that began it, or kNone.
  size_t classify(size_t end);
  void flush(size_t count);

  std::vector<std::string> names_;  // index 0: code outside every function symbol
  std::vector<uint32_t> starts_, ends_;
  std::vector<uint64_t> polling_, work_;
  std::vector<Entry> journal_;
  uint32_t head_ = 0xFFFFFFFFU;  // the loop last proven idle
  bool head_in_handler_ = false;
  std::vector<uint32_t> body_;  // the blocks of its proven iterations, sorted
};

}  // namespace emu

#endif  // EMULATOR_PROFILE_H
