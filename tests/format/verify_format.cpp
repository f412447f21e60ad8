// Every float with |f| <= 2^24, positive and negative, formatted by the report formatter and by
// the C library's snprintf("%.2f", (double)f), compared on all cores. Prints the count compared
// and the mismatches (the first few in full); exits 1 on any mismatch.
//
// Usage: verify-format [THREADS]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "float_ranges.h"

namespace {

using format_check::from_bits;
using format_check::same_as_libc;

// For non-negative floats the bit patterns rise with the value, so counting from 0 to this one
// visits each float from +0 to 2^24 and stops well before infinity and the NaNs.
constexpr uint32_t kLast = 0x4B800000U;  // 2^24
constexpr uint32_t kChunk = 1U << 20;    // bit patterns per work item
constexpr uint32_t kSign = 0x80000000U;

// Shared work queue: the atomic post-increment hands each chunk index to exactly one thread, so no
// range is compared twice.
std::atomic<uint32_t> next_chunk{0};
std::atomic<uint64_t> compared{0};
std::atomic<uint64_t> mismatches{0};
std::mutex report_lock;

void work() {
  // 2^24 is a whole number of chunks (0x4B800000 / 2^20 = 1208), so the extra one, index 1208,
  // holds just kLast itself.
  const uint32_t chunks = kLast / kChunk + 1U;
  for (uint32_t chunk = next_chunk++; chunk < chunks; chunk = next_chunk++) {
    const uint32_t lo = chunk * kChunk;
    const uint32_t hi = lo + kChunk - 1U < kLast ? lo + kChunk - 1U : kLast;
    uint64_t count = 0;
    for (uint32_t bits = lo;; ++bits) {
      for (const uint32_t pattern : {bits, bits | kSign}) {
        std::string ours;
        std::string theirs;
        ++count;
        if (!same_as_libc(from_bits(pattern), &ours, &theirs)) {
          // The increment counts each mismatch; its previous value lets only the first ten be
          // printed.
          if (mismatches++ < 10) {
            const std::lock_guard<std::mutex> hold(report_lock);
            std::printf("mismatch: bits 0x%08X: ours %s, C library %s\n", pattern, ours.c_str(),
                        theirs.c_str());
          }
        }
      }
      // hi is inclusive, so the exit test follows the comparison.
      if (bits == hi) break;
    }
    // Added once per chunk, so the progress figure moves in steps of 2^21 floats.
    compared += count;
  }
}

}  // namespace

int main(int argc, char **argv) {
  unsigned threads = std::thread::hardware_concurrency();
  // Text that is not a number parses as 0, which the next line turns into one thread.
  if (argc > 1) threads = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  if (threads == 0) threads = 1;
  // Zero counts twice, as +0 and -0.
  const uint64_t total = 2ULL * (kLast + 1ULL);
  std::fprintf(stderr, "verify-format: %llu floats (|f| <= 2^24, both signs) on %u threads\n",
               static_cast<unsigned long long>(total), threads);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
  // Progress every few seconds, on standard error.
  std::atomic<bool> done{false};
  std::thread progress([&] {
    while (!done) {
      // Fifty naps of 100 ms make the five-second interval; testing done between them keeps the
      // final join short.
      for (int i = 0; i < 50 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) {
        std::fprintf(stderr, "verify-format: %5.1f %%\n",
                     100.0 * static_cast<double>(compared.load()) / static_cast<double>(total));
      }
    }
  });
  for (std::thread &t : pool) t.join();
  // Set only after the workers have joined, and before joining progress, whose loop would
  // otherwise never end.
  done = true;
  progress.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("verify-format: compared %llu floats, %llu mismatches, %.1f s wall on %u threads\n",
              static_cast<unsigned long long>(compared.load()),
              static_cast<unsigned long long>(mismatches.load()), seconds, threads);
  // The count must also match, so a range left out fails the run even with no mismatch.
  return compared.load() == total && mismatches.load() == 0 ? 0 : 1;
}
