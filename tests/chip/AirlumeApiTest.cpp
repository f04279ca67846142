// The library's C interface on its own (no medium server): one station and one chip per process, pin
// levels reported once per change, reset, null handles taken without harm, and the wall clock kept.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "airlume.h"

#include <ChildProcess.h>
#include <UdpStation.h>

namespace {

using testkit::Bytes;
using testkit::waitUntil;
using namespace std::chrono_literals;

struct Events {
  std::mutex mu;
  std::vector<std::pair<int, int>> list;
  void add(int pin, int level) {
    std::lock_guard<std::mutex> lock(mu);
    list.push_back({pin, level});
  }
  std::vector<std::pair<int, int>> get() {
    std::lock_guard<std::mutex> lock(mu);
    return list;
  }
};

void onPin(void* user, int pin, int level) {
  static_cast<Events*>(user)->add(pin, level);
}

Bytes x(airlume_t* chip, Bytes out) {
  Bytes in(out.size());
  airlume_transfer(chip, out.data(), out.size(), in.data());
  return in;
}

TEST(AirlumeApi, OneStationOneChipAndTheirPins) {
  testkit::UdpSocket silent;
  EXPECT_EQ(airlume_open(1, onPin, nullptr), nullptr); // there is only slot 0
  EXPECT_NE(airlume_station_open(1, "127.0.0.1", "udp://127.0.0.1:0"), 0);
  EXPECT_NE(airlume_station_open(1, "127.0.0.1", silent.address().c_str()), 0); // no WELCOME
  ASSERT_EQ(airlume_station_open(1, "", ""), 0);                                // alone
  EXPECT_NE(airlume_station_open(1, "", ""), 0);                                // once per process

  Events events;
  airlume_t* chip = airlume_open(0, onPin, &events);
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(airlume_open(0, onPin, &events), nullptr);
  EXPECT_EQ(x(chip, {0xC0, 0x00}), (Bytes{0xA2, 0xA2}));

  // A short frame alone on the air: TxDone after its airtime, DIO1 reported once.
  for (const Bytes& f : std::vector<Bytes>{{0x8A, 0x01},
                                           {0x8B, 7, 0x06, 0x01, 0x00},
                                           {0x8C, 0x00, 8, 0x00, 4, 0x01, 0x00},
                                           {0x08, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0},
                                           {0x83, 0x00, 0x00, 0x00}})
    x(chip, f);
  ASSERT_TRUE(waitUntil([&] { return airlume_pin(chip, 1) == 1; }, 1000ms));
  EXPECT_EQ(events.get(), (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_EQ(airlume_pin(chip, 2), 0);
  EXPECT_EQ(airlume_pin(chip, 7), 0);

  // Sleep holds BUSY high until a frame wakes the chip; reset clears the interrupt.
  x(chip, {0x84, 0x04});
  EXPECT_EQ(airlume_pin(chip, 2), 1);
  x(chip, {0x00});
  EXPECT_EQ(airlume_pin(chip, 2), 0);
  airlume_reset(chip);
  EXPECT_EQ(airlume_pin(chip, 1), 0);
  EXPECT_EQ(events.get(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {2, 0}, {1, 0}}));
  EXPECT_EQ(x(chip, {0x11, 0x00, 0x00}), (Bytes{0xA2, 0xA2, 0x00})); // back to the power-on packet type

  EXPECT_EQ(airlume_pin(nullptr, 1), 0);
  airlume_reset(nullptr);
  Bytes in = {1, 2, 3};
  airlume_transfer(nullptr, in.data(), in.size(), in.data());
  EXPECT_EQ(in, (Bytes{0, 0, 0}));

  // A station alone keeps the wall clock: the calls of simulated time say so and wait for nothing.
  airlume_sim_info info{7, 7};
  EXPECT_EQ(airlume_sim_clock(&info), 0);
  EXPECT_EQ(info.seed, 7u);
  EXPECT_EQ(airlume_sim_now(), 0u);
  EXPECT_EQ(airlume_sim_idle(UINT64_MAX, -1, 0), 0);
}

} // namespace
