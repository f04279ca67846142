// Whole frames: a station whose HELLO asks for them gets one datagram per reception (the RX_START with
// the payload), and an RX_END only when the frame will not arrive intact, sent the moment that is
// known, always before the frame's end. Stations that did not ask get what they always got.

#include "EtherTestSupport.h"

namespace ether_test {
namespace {

class WholeFrames : public MediumFixture {
 protected:
  void wholeHello(uint32_t id) {
    uint8_t b[MAX_MESSAGE_SIZE];
    deliver(b, encodeHello(b, id, ROLE_RADIO, HELLO_WHOLE_FRAMES), peerOf(id));
  }
  std::vector<RxStart> wholes(uint32_t id) const {
    std::vector<RxStart> r;
    for (const Sent& s : sentTo(peerOf(id), MSG_RX_WHOLE)) {
      RxStart m;
      EXPECT_TRUE(decodeRxStart(s.bytes.data(), s.bytes.size(), m));
      r.push_back(m);
    }
    return r;
  }
  // Every datagram to `id`, in order, from the moment `from` of the log on.
  std::vector<std::pair<uint8_t, size_t>> datagramsTo(uint32_t id, size_t from = 0) const {
    std::vector<std::pair<uint8_t, size_t>> r;
    for (size_t i = from; i < out.sent.size(); i++)
      if (out.sent[i].to == peerOf(id)) r.push_back({out.sent[i].header().type, i});
    return r;
  }
};

TEST_F(WholeFrames, anIntactReceptionIsOneDatagramCarryingThePayload) {
  hello(1);
  wholeHello(2);
  hello(3); // a station that did not ask
  const size_t mark = out.sent.size();
  tx(1, makeFrame(100'000, 8, 62'500, 869'525'000, "whole"));
  advanceBy(100'001);

  auto to2 = datagramsTo(2, mark);
  ASSERT_EQ(to2.size(), 1u);
  ASSERT_EQ(to2[0].first, MSG_RX_WHOLE);
  RxStart m;
  const Sent& s = out.sent[to2[0].second];
  ASSERT_TRUE(decodeRxStart(s.bytes.data(), s.bytes.size(), m));
  EXPECT_TRUE(m.whole);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.payload), m.payload_len), "whole");

  auto to3 = datagramsTo(3, mark);
  ASSERT_EQ(to3.size(), 2u);
  EXPECT_EQ(to3[0].first, MSG_RX_START);
  EXPECT_EQ(to3[1].first, MSG_RX_END);
  EXPECT_FALSE(rxStarts(3)[0].whole);
  EXPECT_EQ(medium->stats().intact, 2u);
}

TEST_F(WholeFrames, aSpoiltReceptionIsToldTheMomentItIsSpoiltAndOnce) {
  for (uint32_t id : {1u, 2u, 5u}) hello(id);
  wholeHello(3);
  hello(4); // a station that did not ask
  // Frame A from 1, B from 2 30 ms later overlapping it, C from 5 another 30 ms later overlapping
  // both; every link alike, so at 3 and 4 each frame spoils the others.
  const size_t mark = out.sent.size();
  tx(1, makeFrame(100'000));
  advanceBy(30'000);
  tx(2, makeFrame(100'000));
  const size_t after_b = out.sent.size();
  advanceBy(30'000);
  tx(5, makeFrame(100'000));
  const size_t after_c = out.sent.size();
  advanceBy(200'000);

  // A's word when B arrives, B's right after its start, C's right after its start; nothing at the ends.
  std::vector<uint8_t> kinds;
  for (auto& d : datagramsTo(3, mark)) kinds.push_back(d.first);
  EXPECT_EQ(kinds, (std::vector<uint8_t>{MSG_RX_WHOLE, MSG_RX_END, MSG_RX_WHOLE, MSG_RX_END, MSG_RX_WHOLE,
                                         MSG_RX_END}));
  EXPECT_EQ(datagramsTo(3, after_c).size(), 0u);
  EXPECT_EQ(datagramsTo(3, after_b).size(), 2u);
  std::vector<RxStart> starts = wholes(3);
  std::vector<RxEnd> ends = rxEnds(3);
  ASSERT_EQ(starts.size(), 3u);
  ASSERT_EQ(ends.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(ends[i].frame_id, starts[i].frame_id);
    EXPECT_EQ(ends[i].outcome, OUTCOME_CORRUPTED);
    EXPECT_EQ(ends[i].payload_len, 0);
  }

  // The station that did not ask hears each outcome at its frame's end, with the payload, as before.
  std::vector<RxEnd> classic = rxEnds(4);
  ASSERT_EQ(classic.size(), 3u);
  for (const RxEnd& e : classic) {
    EXPECT_EQ(e.outcome, OUTCOME_CORRUPTED);
    EXPECT_EQ(e.payload_len, 5);
  }
  EXPECT_EQ(medium->stats().corrupted, 6u); // the senders missed what overlapped their own frames
}

TEST_F(WholeFrames, aHelloWithoutTheFlagGoesBackToTwoDatagrams) {
  hello(1);
  wholeHello(2);
  hello(2);
  tx(1, makeFrame(100'000));
  advanceBy(100'001);
  EXPECT_EQ(rxStarts(2).size(), 1u);
  EXPECT_TRUE(wholes(2).empty());
  EXPECT_EQ(rxEnds(2).size(), 1u);
}

} // namespace
} // namespace ether_test
