// The tables the board is built from: the peripheral blocks on the bus and the fault kinds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fault_kinds.h"
#include "peripherals.h"

namespace {

struct Models {
  emu::Context ctx;
  emu::Rcc rcc{ctx};
  emu::Gpio gpio{ctx, rcc};
  emu::I2c i2c{ctx, rcc, gpio};
  emu::Usart usart{ctx, rcc, gpio};
  emu::Scs scs{ctx, rcc};
  std::vector<std::unique_ptr<emu::Peripheral>> owned;
  emu::BoardModels parts{ctx, rcc, gpio, i2c, usart, scs, owned};
};

TEST(PeripheralTable, BlocksAreDisjointNamedOnceAndNotListedAsUnmodelled) {
  Models m;
  const std::vector<emu::MappedBlock> map = emu::map_peripherals(m.parts);
  ASSERT_FALSE(map.empty());
  std::set<std::string> names;
  for (size_t i = 0; i < map.size(); ++i) {
    const emu::Peripheral &p = *map[i].peripheral;
    SCOPED_TRACE(p.name());
    EXPECT_GT(p.size(), 0U);
    EXPECT_EQ(p.base() % 4U, 0U);
    EXPECT_TRUE(names.insert(p.name()).second) << "named twice";
    EXPECT_EQ(emu::unmodelled_block(p.base()), nullptr);
    EXPECT_EQ(emu::unmodelled_block(p.base() + p.size() - 1U), nullptr);
    for (size_t j = i + 1; j < map.size(); ++j) {
      const emu::Peripheral &q = *map[j].peripheral;
      const bool apart = p.base() + p.size() <= q.base() || q.base() + q.size() <= p.base();
      EXPECT_TRUE(apart) << "overlaps " << q.name();
    }
  }
  // The blocks the firmware uses, where the reference manual puts them.
  const std::pair<const char *, uint32_t> expected[] = {
      {"RCC", 0x40023800U},   {"PWR", 0x40007000U},   {"FLASH", 0x40023C00U},
      {"SCS", 0xE000E000U},   {"I2C1", 0x40005400U},  {"USART1", 0x40011000U},
      {"GPIOA", 0x40020000U}, {"GPIOB", 0x40020400U}, {"GPIOH", 0x40021C00U},
  };
  for (const auto &[name, base] : expected) {
    bool found = false;
    for (const emu::MappedBlock &b : map) {
      if (std::string(b.peripheral->name()) == name) {
        found = true;
        EXPECT_EQ(b.peripheral->base(), base) << name;
      }
    }
    EXPECT_TRUE(found) << name;
  }
}

TEST(PeripheralTable, ResetBitsAreTheReferenceManualsAndTracesNameTheBlock) {
  Models m;
  const std::vector<emu::MappedBlock> map = emu::map_peripherals(m.parts);
  struct Want {
    const char *name;
    emu::ResetBus bus;
    uint8_t bit;
  };
  const Want wants[] = {
      {"GPIOA", emu::ResetBus::ahb1, 0},  {"GPIOB", emu::ResetBus::ahb1, 1},
      {"GPIOH", emu::ResetBus::ahb1, 7},  {"I2C1", emu::ResetBus::apb1, 21},
      {"USART1", emu::ResetBus::apb2, 4}, {"RCC", emu::ResetBus::none, 0},
      {"SCS", emu::ResetBus::none, 0},
  };
  for (const Want &w : wants) {
    for (const emu::MappedBlock &b : map) {
      if (std::string(b.peripheral->name()) == w.name) {
        EXPECT_EQ(b.reset.bus, w.bus) << w.name;
        if (w.bus != emu::ResetBus::none) {
          EXPECT_EQ(b.reset.bit, w.bit) << w.name;
        }
      }
    }
  }
  EXPECT_EQ(m.i2c.register_name(0x14), "I2C1+0x014");
  EXPECT_EQ(m.scs.register_name(0xD88), "SCS+0xD88");
}

TEST(FaultKinds, OneRowEachWithItsOwnStatusNameAndHelp) {
  std::set<int> statuses;
  std::set<std::string> names;
  const std::string help = emu::fault_exit_status_help();
  for (const emu::FaultKindInfo &k : emu::fault_kinds()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(&emu::fault_info(k.kind), &k);
    EXPECT_EQ(emu::exit_status(k.kind), k.exit_status);
    EXPECT_STREQ(emu::fault_name(k.kind), k.name);
    EXPECT_TRUE(statuses.insert(k.exit_status).second) << "status used twice";
    EXPECT_TRUE(names.insert(k.name).second) << "name used twice";
    if (k.kind == emu::FaultKind::none) {
      EXPECT_EQ(k.exit_status, 0);
      continue;
    }
    // 1 is a crash, 2 a bad command line, 3 an image that does not load.
    EXPECT_GE(k.exit_status, 10);
    EXPECT_NE(std::string(k.help), "");
    EXPECT_NE(help.find(std::to_string(k.exit_status) + "  " + k.help), std::string::npos);
  }
  EXPECT_FALSE(emu::fault_info(emu::FaultKind::baud_rate).stops_run) << "the run goes on";
  EXPECT_TRUE(emu::fault_info(emu::FaultKind::hang).stops_run);
}

}  // namespace
