// The instruction profile and the memory watch: the polling/work split on a made-up block
// sequence, then on the real image, and the RAM use the summary reports for the image and for
// the one built with the C library's formatter (which takes heap).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "board.h"
#include "profile.h"

namespace {

using emu::Profile;

// Three functions: a caller at 0x100, a waiting loop at 0x200 (head 0x200, body 0x210) and a
// tick handler at 0x300.
emu::ElfImage three_functions() {
  emu::ElfImage image;
  image.symbols = {{0x100, 0x40, "caller", true},
                   {0x200, 0x40, "wait", true},
                   {0x300, 0x10, "tick", true},
                   {0x400, 0x10, "a_variable", false}};
  return image;
}

struct Feed {
  Profile profile{three_functions()};
  uint64_t seq = 0;
  void run(uint32_t address, uint32_t instructions, bool in_handler = false) {
    uint32_t cache = Profile::kUnresolved;
    profile.executed(++seq, address, profile.function_of(address, cache), instructions, in_handler);
  }
  Profile::Row row(const std::string &name) {
    for (const Profile::Row &r : profile.rows()) {
      if (r.name == name) return r;
    }
    return Profile::Row{name, 0, 0};
  }
};

TEST(Profile, IterationsOfAProvenLoopArePollingAndTheWayInAndOutIsWork) {
  Feed f;
  f.run(0x100, 7);  // the way in
  f.run(0x200, 3);  // visit 1
  f.run(0x210, 2);
  f.run(0x200, 3);  // visit 2
  f.run(0x210, 2);
  f.run(0x300, 5, true);  // an interrupt inside the loop
  // Visit 3: the detector proves the iterations since visit 2 changed nothing.
  f.profile.proven(0x200, f.seq - 2U, false);
  f.run(0x200, 3);
  f.run(0x210, 2);
  f.run(0x200, 3);  // visit 4, the last: this iteration leaves the loop
  f.run(0x120, 4);  // the caller again
  const Profile::Row caller = f.row("caller"), wait = f.row("wait"), tick = f.row("tick");
  EXPECT_EQ(caller.work, 11U);
  EXPECT_EQ(caller.polling, 0U);
  // Visits 1 to 4 close three iterations of 5 instructions; the last 3 leave the loop.
  EXPECT_EQ(wait.polling, 15U);
  EXPECT_EQ(wait.work, 3U);
  EXPECT_EQ(tick.polling, 5U);
  EXPECT_EQ(tick.work, 0U);
}

TEST(Profile, IterationsThatRunOtherBlocksStayWork) {
  Feed f;
  f.run(0x200, 3);
  f.run(0x120, 4);  // not a block of the proven iterations: a loop around more work
  f.run(0x200, 3);
  f.run(0x210, 2);
  f.profile.proven(0x200, f.seq, false);  // only 0x200 and 0x210 were proven
  f.run(0x200, 3);
  f.run(0x120, 4);
  f.run(0x200, 3);
  const Profile::Row caller = f.row("caller"), wait = f.row("wait");
  EXPECT_EQ(caller.polling, 0U);
  EXPECT_EQ(caller.work, 8U);
  EXPECT_EQ(wait.polling, 5U) << "only the iteration of 0x200 and 0x210";
  EXPECT_EQ(wait.work, 9U);
}

TEST(Profile, AddressesOutsideEveryFunctionAndDataSymbolsShareOneRow) {
  Feed f;
  f.run(0x410, 2);  // inside a data symbol, not a function
  f.run(0x900, 3);
  f.run(0x23E, 1);  // the last halfword of `wait`
  f.run(0x240, 1);  // just past it
  EXPECT_EQ(f.row("(outside every function)").work, 6U);
  EXPECT_EQ(f.row("wait").work, 1U);
  const std::string text = f.profile.report(2);
  EXPECT_NE(text.find("7 instructions, 2 reports"), std::string::npos) << text;
  EXPECT_NE(text.find("per report cycle: 3 instructions, 0 polling, 3 work"), std::string::npos)
      << text;
}

// ---------------------------------------------------------------------------------------------
// The real image

bool present(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

// The board and the console on its USART1, which counts the reports.
struct Ran {
  std::unique_ptr<emu::Console> console;
  std::unique_ptr<emu::Board> board;
};

Ran run_image(const char *path, double seconds, bool profile) {
  emu::Options opt;
  opt.image = path;
  opt.profile = profile;
  Ran r{std::make_unique<emu::Console>(emu::ConsoleOptions{}), std::make_unique<emu::Board>(opt)};
  emu::Board *b = r.board.get();
  b->attach_console(r.console.get());
  std::string error;
  EXPECT_TRUE(b->power_on(error)) << error;
  b->run(static_cast<emu::Time>(seconds * static_cast<double>(emu::kQuantaPerSecond)));
  EXPECT_EQ(b->stop_fault(), nullptr) << b->summary();
  return r;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1U)) ++n;
  return n;
}

TEST(ProfileOnBoard, CountsEveryInstructionAndTellsWaitingFromWork) {
  ASSERT_TRUE(present(FW_IMAGE)) << FW_IMAGE << " is missing: build the ARM tree first";
  const Ran ran = run_image(FW_IMAGE, 5.0, true);
  const auto &b = ran.board;
  const uint64_t reports = ran.console->reports();
  const std::string text = b->profile_report(reports);
  ASSERT_FALSE(text.empty());
  const std::string out = b->output();
  EXPECT_EQ(reports, count(out, "Pressure: ")) << out;
  EXPECT_GE(reports, 5U);
  const std::string total_line =
      std::to_string(b->stats().instructions) + " instructions, " + std::to_string(reports);
  EXPECT_NE(text.find("profile: " + total_line + " reports"), std::string::npos) << text;
  EXPECT_NE(text.find("per report cycle:"), std::string::npos) << text;
  // The 100 ms and 500 ms waits are polling; the driver's arithmetic is work.
  const size_t delay_at = text.find("\n  HAL_Delay ");
  // The fixed-point reading, or the float reading where the link inlined the one into the other.
  const char *const reading = text.find("\n  bmp280_read_fixed ") != std::string::npos
                                  ? "bmp280_read_fixed"
                                  : "bmp280_read_float";
  const size_t fixed_at = text.find(std::string("\n  ") + reading + " ");
  ASSERT_NE(delay_at, std::string::npos) << text;
  ASSERT_NE(fixed_at, std::string::npos) << text;
  unsigned long long total = 0, polling = 0, work = 0;
  ASSERT_EQ(
      std::sscanf(text.c_str() + delay_at, "\n  HAL_Delay %llu %llu %llu", &total, &polling, &work),
      3);
  EXPECT_EQ(total, polling + work);
  EXPECT_GT(polling, 95 * total / 100) << text;
  ASSERT_EQ(std::sscanf(text.c_str() + fixed_at, "\n  %*s %llu %llu %llu", &total, &polling, &work),
            3);
  EXPECT_EQ(polling, 0U) << text;
  EXPECT_GT(work, 0U);
}

TEST(ProfileOnBoard, OffByDefault) {
  ASSERT_TRUE(present(FW_IMAGE)) << FW_IMAGE << " is missing: build the ARM tree first";
  const Ran ran = run_image(FW_IMAGE, 1.0, false);
  EXPECT_TRUE(ran.board->profile_report(ran.console->reports()).empty());
}

struct MemoryCase {
  const char *image;
  bool heap;  // the image's formatter takes heap
};

class MemoryOnBoard : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryOnBoard, StackStaysInItsReserveAndTheHeapIsWhatTheFormatterTakes) {
  const MemoryCase c = GetParam();
  ASSERT_TRUE(present(c.image)) << c.image << " is missing: build the ARM tree first";
  const Ran ran = run_image(c.image, 3.0, false);
  const auto &b = ran.board;
  const emu::MemoryUse m = b->memory_use();
  ASSERT_TRUE(m.known);
  EXPECT_EQ(m.stack_reserve, 1024U);
  EXPECT_EQ(m.heap_reserve, 512U);
  // main's frame and at least one exception frame with the FP registers lie below _estack.
  EXPECT_GT(m.stack_used, 104U);
  EXPECT_LT(m.stack_used, m.stack_reserve);
  EXPECT_FALSE(m.stack_searched_all);
  if (c.heap) {
    EXPECT_GT(m.heap_used, 0U);
    EXPECT_LE(m.heap_used, m.heap_reserve);
  } else {
    EXPECT_EQ(m.heap_used, 0U);
  }
  const std::string s = b->summary();
  EXPECT_NE(s.find("  memory: stack high-water " + std::to_string(m.stack_used) +
                   " B of the 1024 B reserve"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("heap used " + std::to_string(m.heap_used) + " B of the 512 B reserve"),
            std::string::npos)
      << s;
}

INSTANTIATE_TEST_SUITE_P(Images, MemoryOnBoard,
                         ::testing::Values(MemoryCase{FW_IMAGE, false},
                                           MemoryCase{FW_LIBC_IMAGE, true}),
                         [](const ::testing::TestParamInfo<MemoryCase> &i) {
                           return i.param.heap ? std::string("LibcFormatter")
                                               : std::string("OwnFormatter");
                         });

}  // namespace
