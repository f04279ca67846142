// The simulated air's memory over a long run: with its history off it holds only the frames still on
// the air or unread, so thousands of frames leave the heap where a hundred left it; with its history
// on it keeps every one (which is what the tests that read log(), sent() and heard() want).

#include <SimAir.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HEAP_FROM_SANITIZER 1
#endif
#endif
#ifdef HEAP_FROM_SANITIZER
extern "C" size_t __sanitizer_get_current_allocated_bytes(); // the sanitizers' runtime has it
#endif

namespace {

// Bytes the program has taken from the heap and not given back.
size_t heapInUse() {
#ifdef HEAP_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Two radios that hear each other; a sends, b reads, frame after frame.
struct TwoRadios {
  sim::SimClock clock;
  sim::SimAir air{clock};
  sim::SimRadio& a = air.addRadio();
  sim::SimRadio& b = air.addRadio();

  explicit TwoRadios(bool history) {
    air.keepHistory(history);
    air.link(a, b);
  }

  // One frame from a to b; false when b did not hear it whole or the channel looked wrong.
  bool exchange(uint8_t n) {
    uint8_t frame[40], got[64];
    memset(frame, n, sizeof(frame));
    if (!a.startSendRaw(frame, sizeof(frame))) return false;
    air.run(air.airtimeFor(sizeof(frame)) / 2);
    const bool busy_midway = b.isReceiving();
    air.run(air.airtimeFor(sizeof(frame)));
    if (!a.isSendComplete()) return false;
    a.onSendFinished();
    const bool quiet_after = !b.isReceiving();
    return busy_midway && quiet_after && b.recvRaw(got, sizeof(got)) == int(sizeof(frame)) && got[39] == n;
  }
};

TEST(SimAirMemory, aLongRunStaysFlatWithoutHistoryAndGrowsWithIt) {
  for (bool history : {false, true}) {
    SCOPED_TRACE(history ? "history kept" : "history off");
    TwoRadios r(history);
    for (int i = 0; i < 100; i++) ASSERT_TRUE(r.exchange(uint8_t(i)));
    const size_t held_early = r.air.framesHeld();
    const size_t heap_early = heapInUse();
    for (int i = 0; i < 5000; i++) ASSERT_TRUE(r.exchange(uint8_t(i)));
    const size_t heap_late = heapInUse();
    if (history) {
      EXPECT_EQ(r.air.framesHeld(), held_early + 5000 * 3); // in the log, a's sent(), b's heard()
      EXPECT_GT(heap_late, heap_early + 5000 * 3 * 40);
    } else {
      EXPECT_LE(r.air.framesHeld(), 1u); // at most the last frame, just off the air
      EXPECT_LE(heap_late, heap_early + 1024);
    }
  }
}

} // namespace
