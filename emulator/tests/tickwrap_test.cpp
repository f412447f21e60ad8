// The image whose HAL tick starts 10 s before its 32-bit wrap (firmware-tickwrap), on the emulated
// board through the wrap: every delay and time-out must take the same time across it as
// anywhere else, so the report cadence does not change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "board_config.h"
#include "cadence.h"
#include "elf_image.h"

namespace {

constexpr uint32_t kTickStart = 0xFFFFD8F0U;  // 2^32 - 10000: the wrap 10 s after reset
constexpr double kWrapMs = 10000.0;

bool image_present() {
  struct stat st {};
  return stat(FW_TICKWRAP_IMAGE, &st) == 0;
}

struct Report {
  double start_ms;
  std::string text;
};

// The texts USART1 sent, each starting where the line had been idle.
std::vector<Report> texts(const emu::Board &b) {
  std::vector<Report> out;
  double last_end = -1.0;
  for (const emu::SerialByte &byte : b.usart().bytes()) {
    if (out.empty() || emu::to_ms(byte.start) - last_end > 1.0) {
      out.push_back(Report{emu::to_ms(byte.start), ""});
    }
    out.back().text.push_back(static_cast<char>(byte.value));
    last_end = emu::to_ms(byte.end);
  }
  return out;
}

TEST(TickWrap, ReportsKeepTheirCadenceThroughTheWrap) {
  ASSERT_TRUE(image_present()) << "the image " FW_TICKWRAP_IMAGE
                                  " is missing: build it first (make arm)";
  emu::Options opt;
  opt.image = FW_TICKWRAP_IMAGE;
  opt.address = BOARD_SENSOR_ADDRESS7;
  auto b = std::make_unique<emu::Board>(opt);
  std::string error;
  ASSERT_TRUE(b->power_on(error)) << error;

  const emu::Symbol *tick = emu::find_symbol(b->image(), "(anonymous namespace)::tick_ms");
  ASSERT_NE(tick, nullptr) << "the HAL's tick counter is not in the image's symbols";
  b->run(20 * emu::kQuantaPerSecond);
  EXPECT_EQ(b->stop_fault(), nullptr) << b->summary();
  // 20 s from kTickStart: through the wrap and 10 s on (less the few ms before HAL_Init).
  uint32_t value = 0;
  ASSERT_TRUE(b->peek(tick->address, value));
  EXPECT_EQ(static_cast<uint32_t>(value - kTickStart), static_cast<uint32_t>(b->scs().ticks()))
      << "the tick started at 2^32 - 10000";
  EXPECT_GT(value, 9900U) << "the tick wrapped and went on counting: " << value;
  EXPECT_LE(value, 10000U) << value;

  const std::vector<Report> sent = texts(*b);
  // 25 texts on the shipped board's cadence, as many cycles on this board's.
  ASSERT_GE(static_cast<double>(sent.size()),
            25.0 * test_support::kShippedCycleMs / test_support::kReportCycleMs)
      << b->output();
  EXPECT_EQ(sent[0].text, "BMP280: found BME280\n");
  std::vector<double> periods;
  bool straddled = false;
  for (std::size_t i = 2; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].text.rfind("Pressure: ", 0), 0U) << "text " << i << ": " << sent[i].text;
    periods.push_back(sent[i].start_ms - sent[i - 1].start_ms);
    if (sent[i - 1].start_ms < kWrapMs && sent[i].start_ms >= kWrapMs) {
      straddled = true;
      SCOPED_TRACE("the period across the wrap");
      EXPECT_NEAR(periods.back(), periods.front(), 1.0);
    }
  }
  EXPECT_TRUE(straddled) << "no report period spans the wrap";
  const auto [lo, hi] = std::minmax_element(periods.begin(), periods.end());
  EXPECT_LE(*hi - *lo, 1.0) << "periods from " << *lo << " to " << *hi << " ms";
  // The normal cadence: the two waits, a reading and its extra tick, the report's sending.
  const double send_ms = test_support::frames_ms(sent[1].text.size());
  EXPECT_NEAR(periods.front(), BOARD_PRE_READ_DELAY_MS + BOARD_REPORT_PERIOD_MS + 2.0 + send_ms,
              3.0)
      << "the normal cadence";
}

// The tick periods applied in closed form end where a wait's comparison with the tick would
// change its flags: across the wrap every byte leaves when it does with every tick on the core.
TEST(TickWrap, TheWarpSeesTheSameThroughTheWrap) {
  ASSERT_TRUE(image_present()) << "the image " FW_TICKWRAP_IMAGE " is missing";
  const auto run = [](bool warp) {
    emu::Options opt;
    opt.image = FW_TICKWRAP_IMAGE;
    opt.address = BOARD_SENSOR_ADDRESS7;
    opt.warp = warp;
    auto b = std::make_unique<emu::Board>(opt);
    std::string error;
    EXPECT_TRUE(b->power_on(error)) << error;
    b->run(14 * emu::kQuantaPerSecond);
    EXPECT_EQ(b->stop_fault(), nullptr) << b->summary();
    return b;
  };
  const auto slow = run(false), fast = run(true);
  const auto &a = slow->usart().bytes(), &w = fast->usart().bytes();
  ASSERT_GT(a.size(), 100U);
  ASSERT_EQ(w.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(w[i].value, a[i].value) << "byte " << i;
    ASSERT_EQ(w[i].start, a[i].start) << "byte " << i;
  }
  EXPECT_GT(fast->stats().warped_ticks, slow->stats().exceptions / 2U);
  EXPECT_EQ(fast->stats().instructions + fast->stats().warped_instructions,
            slow->stats().instructions);
  EXPECT_EQ(fast->scs().ticks(), slow->scs().ticks());
}

}  // namespace
