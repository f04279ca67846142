// Stream::readBytes: takes what is there, waits across gaps shorter than the timeout, and gives up
// after a gap of the timeout. Time is the fake clock's: nothing here sleeps.

#include "FrameworkTestSupport.h"

#include <vector>

namespace {

// Bytes that become readable at given times on the fake clock.
class TimedSource : public Stream {
 public:
  struct Arrival {
    unsigned long at_ms;
    uint8_t byte;
  };
  std::vector<Arrival> arrivals;
  size_t next = 0;

  int available() override { return ready() ? 1 : 0; }
  int read() override { return ready() ? arrivals[next++].byte : -1; }
  int peek() override { return ready() ? arrivals[next].byte : -1; }
  size_t write(uint8_t) override { return 1; }

 private:
  bool ready() const { return next < arrivals.size() && millis() >= arrivals[next].at_ms; }
};

class StreamReadBytes : public FakeClockTest {};

TEST_F(StreamReadBytes, StopsAtCountWithoutWaiting) {
  TimedSource s;
  s.arrivals = std::vector<TimedSource::Arrival>{{0, 'a'}, {0, 'b'}, {0, 'c'}};
  uint8_t buf[2];
  EXPECT_EQ(millis(), 0u);
  EXPECT_EQ(s.readBytes(buf, 2), 2u);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[1], 'b');
  EXPECT_EQ(clock.slept_us, 0u);
}

TEST_F(StreamReadBytes, WaitsAcrossShortGapsAndStopsAfterTheTimeout) {
  TimedSource s;
  s.arrivals = std::vector<TimedSource::Arrival>{{0, 'a'}, {999, 'b'}, {2100, 'c'}};
  char buf[8];
  EXPECT_EQ(s.readBytes(buf, sizeof(buf)), 2u);
  EXPECT_EQ(std::string(buf, 2), "ab");
  // The gap after 'b' is measured from 999 ms and ends at the 1000 ms timeout.
  EXPECT_GE(millis(), 1999u);
  EXPECT_LT(millis(), 2100u);
}

TEST_F(StreamReadBytes, TimeoutCanBeChanged) {
  TimedSource s;
  s.setTimeout(50);
  uint8_t b;
  EXPECT_EQ(s.readBytes(&b, 1), 0u);
  EXPECT_GE(millis(), 50u);
  EXPECT_LT(millis(), 60u);
}

TEST_F(StreamReadBytes, MillisCountsFromTheFirstCallAndDelaySleeps) {
  clock.now_us += 5000000;
  EXPECT_EQ(millis(), 0u);
  delay(250);
  EXPECT_EQ(millis(), 250u);
  delayMicroseconds(1500);
  EXPECT_EQ(micros(), 251500u);
}

} // namespace
