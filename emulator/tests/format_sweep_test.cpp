// The real image's report texts across a sweep of readings, byte for byte against an image built
// with the C library's formatter: negative temperatures, zero, and pressures whose hundredths
// are exact halfway cases, as the sensor model delivers them through its raw registers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bmp280_model.h"
#include "board.h"
#include "cadence.h"
#include "compensation_reference.h"

namespace {

struct Raw {
  int32_t adc_t, adc_p;
};

bool present(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

size_t count_reports(const std::string &out) {
  size_t n = 0;
  for (size_t at = out.find("\r\n\r\n"); at != std::string::npos;
       at = out.find("\r\n\r\n", at + 4)) {
    ++n;
  }
  return n;
}

// Bytes of heap the image holds: its break (__sbrk_heap_end) above _end; 0 when the image has
// no break or never moved it.
uint32_t heap_used(const emu::Board &b) {
  const emu::Symbol *brk = emu::find_symbol(b.image(), "__sbrk_heap_end");
  const emu::Symbol *end = emu::find_symbol(b.image(), "_end");
  uint32_t value = 0;
  if (brk == nullptr || end == nullptr || !b.peek(brk->address, value) || value == 0) return 0;
  return value - end->address;
}

// Runs `image` and gives the sensor the next raw reading as soon as a report is out; the next
// read comes 600 ms later. Returns every byte sent on USART1; `heap` gets the heap held after
// the first report and at the end.
std::string run_sweep(const char *image, const sim::Calibration &cal, const std::vector<Raw> &raws,
                      uint32_t heap[2]) {
  emu::Options opt;
  opt.image = image;
  opt.chip = emu::ChipKind::bmp280;
  auto b = std::make_unique<emu::Board>(opt);
  std::string error;
  EXPECT_TRUE(b->power_on(error)) << error;
  if (b->sensor() == nullptr) return "";
  b->sensor()->set_calibration(cal);
  b->sensor()->set_raw(raws[0].adc_t, raws[0].adc_p, 0);
  size_t given = 1;
  const emu::Time step = emu::kQuantaPerSecond / 50;  // 20 ms
  // 800 ms a report on the shipped board's cadence, and two seconds for the start.
  const size_t max_steps =
      raws.size() * static_cast<size_t>(test_support::cycles_ms(800) / 20) + 100;
  for (size_t s = 0; s < max_steps && given <= raws.size(); ++s) {
    b->run(step);
    if (b->stop_fault() != nullptr) {
      ADD_FAILURE() << b->stop_fault()->what;
      break;
    }
    const size_t reports = count_reports(b->output());
    if (reports == 1 && given == 1) heap[0] = heap_used(*b);
    if (reports == given) {
      if (given < raws.size()) b->sensor()->set_raw(raws[given].adc_t, raws[given].adc_p, 0);
      ++given;
    }
  }
  heap[1] = heap_used(*b);
  return b->output();
}

// The report for one reading, with the reference compensation and the host's snprintf.
std::string host_report(const sim::Calibration &cal, const Raw &r, float *celsius,
                        uint32_t *q24_8) {
  int32_t fine = 0;
  const int32_t centi = sim::ref::compensate_temperature(cal, r.adc_t, &fine);
  *q24_8 = sim::ref::compensate_pressure(cal, r.adc_p, fine);
  *celsius = static_cast<float>(centi) / 100.0f;
  const float pascal = static_cast<float>(*q24_8) / 256.0f;
  char buf[128];
  std::snprintf(buf, sizeof buf, "Pressure: %.2f Pa\r\nTemperature: %.2f C\r\n\r\n",
                static_cast<double>(pascal), static_cast<double>(*celsius));
  return buf;
}

// Temperatures from about -40 C to 85 C and through zero; for each, pressures whose 1/256 Pa
// fraction makes the hundredths exactly halfway (32/256 = 0.125, 96/256 = 0.375, ...), found by
// searching the raw value with the reference compensation, and one ordinary pressure.
std::vector<Raw> sweep(const sim::Calibration &cal) {
  std::vector<int32_t> temps;
  for (int32_t adc_t = 350000; adc_t <= 700000; adc_t += 17500) temps.push_back(adc_t);
  // Around 0 C: the raw value whose temperature is closest to zero, and its neighbours.
  int32_t zero = 0;
  int32_t best = INT32_MAX;
  for (int32_t adc_t = 380000; adc_t <= 480000; ++adc_t) {
    int32_t fine = 0;
    const int32_t centi = sim::ref::compensate_temperature(cal, adc_t, &fine);
    if (centi >= 0 && centi < best) {
      best = centi;
      zero = adc_t;
    }
  }
  for (int32_t d = -40; d <= 40; d += 8) temps.push_back(zero + d);

  std::vector<Raw> raws;
  for (const int32_t adc_t : temps) {
    int32_t fine = 0;
    (void)sim::ref::compensate_temperature(cal, adc_t, &fine);
    int found = 0;
    for (int32_t adc_p = 300000 + (adc_t % 7919) * 10; adc_p < 600000 && found < 2; ++adc_p) {
      const uint32_t frac = sim::ref::compensate_pressure(cal, adc_p, fine) % 256U;
      if (frac % 64U == 32U) {
        raws.push_back({adc_t, adc_p});
        ++found;
      }
    }
    raws.push_back({adc_t, 415148});
  }
  return raws;
}

TEST(FormatSweep, ImageTextsEqualThoseOfTheCLibraryFormatterImage) {
  ASSERT_TRUE(present(FW_IMAGE)) << FW_IMAGE << " is missing: build the arm tree first";
  ASSERT_TRUE(present(FW_LIBC_IMAGE)) << FW_LIBC_IMAGE << " is missing: build the arm tree first";
  const sim::Calibration cal = sim::example_calibration();
  const std::vector<Raw> raws = sweep(cal);

  // The sweep holds what it is meant to: negative temperatures, a zero, halfway pressures.
  std::string expected = "BMP280: found BMP280\n";
  int negative = 0;
  int zero = 0;
  int halfway = 0;
  for (const Raw &r : raws) {
    float celsius = 0;
    uint32_t q24_8 = 0;
    expected += host_report(cal, r, &celsius, &q24_8);
    negative += celsius < 0.0f ? 1 : 0;
    zero += celsius == 0.0f ? 1 : 0;
    halfway += q24_8 % 64U == 32U ? 1 : 0;
  }
  EXPECT_GE(negative, 10);
  EXPECT_GE(zero, 1);
  EXPECT_GE(halfway, 40);

  uint32_t exact_heap[2] = {0, 0};
  uint32_t libc_heap[2] = {0, 0};
  const std::string exact = run_sweep(FW_IMAGE, cal, raws, exact_heap);
  const std::string libc = run_sweep(FW_LIBC_IMAGE, cal, raws, libc_heap);
  EXPECT_EQ(count_reports(exact), raws.size());
  EXPECT_EQ(exact, libc) << "the two images' serial bytes differ";
  EXPECT_EQ(exact, expected) << "the image's serial bytes differ from the host's snprintf";
  // Heap: none for the image; the C library's formatter takes its share on the first report and
  // keeps it.
  EXPECT_EQ(exact_heap[0], 0U);
  EXPECT_EQ(exact_heap[1], 0U);
  EXPECT_GT(libc_heap[0], 0U) << "the heap break of the C library formatter image is not seen";
  EXPECT_EQ(libc_heap[1], libc_heap[0]);
  std::printf("heap held: image %u bytes, C library formatter image %u bytes\n", exact_heap[1],
              libc_heap[1]);
}

}  // namespace
