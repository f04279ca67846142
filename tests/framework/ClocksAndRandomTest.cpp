// The node's clocks and random sources: unique wall-clock timestamps that run ahead and never repeat,
// setting the clock as an offset to the host's, the fast source repeating for a seed, and the
// operating system's source for identities.

#include "FrameworkTestSupport.h"

#include <helpers/ArduinoHelpers.h>
#include <helpers/portduino/PortduinoRTCClock.h>
#include <helpers/portduino/RadioNewIdentity.h>

#include <cstring>

namespace {

class TestRTC : public PortduinoRTCClock {
 public:
  int64_t host = 1700000000;

 protected:
  int64_t hostTime() override { return host; }
};

TEST(RTCClock, UniqueTimestampsRunAheadAndTheClockCatchesUp) {
  TestRTC rtc;
  const uint32_t t = 1700000000;
  EXPECT_EQ(rtc.getCurrentTimeUnique(), t);
  EXPECT_EQ(rtc.getCurrentTimeUnique(), t + 1);
  EXPECT_EQ(rtc.getCurrentTimeUnique(), t + 2);
  rtc.host += 5;
  EXPECT_EQ(rtc.getCurrentTimeUnique(), t + 5);
}

TEST(RTCClock, SetCurrentTimeIsAnOffsetThatRunsWithTheHost) {
  TestRTC rtc;
  EXPECT_EQ(rtc.getCurrentTimeUnique(), 1700000000u);
  rtc.setCurrentTime(0);
  EXPECT_EQ(rtc.getCurrentTime(), 0u);
  EXPECT_EQ(rtc.getCurrentTimeUnique(), 1700000001u); // never back
  EXPECT_EQ(rtc.getCurrentTimeUnique(), 1700000002u);
  rtc.host += 30;
  EXPECT_EQ(rtc.getCurrentTime(), 30u);

  rtc.setCurrentTime(0xFFFFFFF0u); // ahead of the host: the sum wraps past 2^32
  rtc.host += 0x20;
  EXPECT_EQ(rtc.getCurrentTime(), 0x10u);
}

TEST(RTCClock, RealHostClockIsNow) {
  PortduinoRTCClock rtc;
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  EXPECT_LE(rtc.getCurrentTime() - now, 1u);
}

TEST(StdRNG, SameSeedSameBytes) {
  StdRNG rng;
  uint8_t a[32], b[32];
  rng.begin(42);
  rng.random(a, sizeof(a));
  rng.begin(42);
  rng.random(b, sizeof(b));
  EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
  srand(42);
  EXPECT_EQ(a[0], rand() % 256);
}

TEST(GetrandomRNG, FillsAndReturnsAtOnceForNothing) {
  GetrandomRNG rng;
  uint8_t guard = 0xA5;
  rng.random(&guard, 0);
  EXPECT_EQ(guard, 0xA5);
  uint8_t a[64] = {0}, b[64] = {0};
  rng.random(a, sizeof(a));
  rng.random(b, sizeof(b));
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

TEST(NewIdentity, EachIsFreshAndSigns) {
  mesh::LocalIdentity a = radio_new_identity();
  mesh::LocalIdentity b = radio_new_identity();
  EXPECT_NE(memcmp(a.pub_key, b.pub_key, PUB_KEY_SIZE), 0);
  uint8_t sig[SIGNATURE_SIZE];
  const uint8_t msg[] = "room";
  a.sign(sig, msg, sizeof(msg));
  EXPECT_TRUE(a.verify(sig, msg, sizeof(msg)));
  EXPECT_FALSE(b.verify(sig, msg, sizeof(msg)));
}

TEST(ArduinoMillis, IsTheFrameworksMillis) {
  FakeHostClock clock;
  setHostClock(&clock);
  ArduinoMillis ms;
  EXPECT_EQ(ms.getMillis(), 0u);
  delay(1234);
  EXPECT_EQ(ms.getMillis(), 1234u);
  setHostClock(nullptr);
}

} // namespace
