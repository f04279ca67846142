// The pool hands out each of its packets once, and the queues give back the most urgent due packet,
// oldest first among equals, with times compared across the 32-bit wrap.

#include <gtest/gtest.h>

#include <helpers/StaticPoolPacketManager.h>

namespace {

// All 32 pointers are held at once and compared in pairs, so a packet handed out twice would show.
// With a single packet given back, the next allocation can only return that one.
TEST(PacketPool, handsOutEveryPacketOnceAndTakesThemBack) {
  StaticPoolPacketManager mgr(32);
  mesh::Packet* got[32];
  for (auto& p : got) {
    p = mgr.allocNew();
    ASSERT_NE(p, nullptr);
  }
  for (int i = 0; i < 32; i++) {
    for (int j = i + 1; j < 32; j++) ASSERT_NE(got[i], got[j]);
  }
  EXPECT_EQ(mgr.allocNew(), nullptr);
  EXPECT_EQ(mgr.getFreeCount(), 0);
  mgr.free(got[7]);
  EXPECT_EQ(mgr.allocNew(), got[7]);
  EXPECT_EQ(mgr.allocNew(), nullptr);
}

// A lower number is more urgent. Among equals the place in the queue decides, not the due time: a,
// due at 100, comes out before c, due at 50, because it was queued first.
TEST(PacketPool, outboundGoesByPriorityThenQueueOrder) {
  StaticPoolPacketManager mgr(32);
  mesh::Packet *a = mgr.allocNew(), *b = mgr.allocNew(), *c = mgr.allocNew(), *d = mgr.allocNew();
  mgr.queueOutbound(a, 1, 100);
  mgr.queueOutbound(b, 0, 500); // queued later and later in time, but more urgent
  mgr.queueOutbound(c, 1, 50);
  mgr.queueOutbound(d, 255, 0); // never taken
  EXPECT_EQ(mgr.getNextOutbound(1000), b);
  EXPECT_EQ(mgr.getNextOutbound(1000), a);
  EXPECT_EQ(mgr.getNextOutbound(1000), c);
  EXPECT_EQ(mgr.getNextOutbound(1000), nullptr);
  EXPECT_EQ(mgr.getOutboundTotal(), 1);
  // Removal by index ignores priority, so it reaches the packet that getNextOutbound leaves
  // behind.
  EXPECT_EQ(mgr.removeOutboundByIdx(0), d);
  EXPECT_EQ(mgr.removeOutboundByIdx(0), nullptr);
}

// A packet is due from its exact time on: at 1000 the first one counts, while the second waits
// until 1100.
TEST(PacketPool, futurePacketsAreCountedButNotTakenUntilDue) {
  StaticPoolPacketManager mgr(32);
  mesh::Packet *now_pkt = mgr.allocNew(), *later = mgr.allocNew();
  mgr.queueOutbound(now_pkt, 1, 1000);
  mgr.queueOutbound(later, 0, 1100);
  EXPECT_EQ(mgr.getOutboundCount(1000), 1);
  EXPECT_EQ(mgr.getOutboundTotal(), 2);
  // All ones here means everything queued, not a moment. Compared as a wrapping time, 0xFFFFFFFF
  // lies 1001 ms before 1000, and neither packet would count as due.
  EXPECT_EQ(mgr.getOutboundCount(0xFFFFFFFFu), mgr.getOutboundTotal());
  uint32_t at = 0;
  ASSERT_TRUE(mgr.getNextOutboundAfter(1000, at));
  EXPECT_EQ(at, 1100u);
  EXPECT_EQ(mgr.getOutboundByIdx(1), later);
  EXPECT_EQ(mgr.getNextOutbound(1000), now_pkt);
  EXPECT_EQ(mgr.getNextOutbound(1099), nullptr);
  EXPECT_EQ(mgr.getNextOutbound(1100), later);
  EXPECT_FALSE(mgr.getNextOutboundAfter(1100, at));
}

// Seen from 0xFFFFFFF8, one packet is 8 ms overdue and the other still 24 ms ahead. A plain
// unsigned comparison would take 0x00000010 as long past and hand it out too early.
TEST(PacketPool, timesCompareAcrossTheWrap) {
  StaticPoolPacketManager mgr(32);
  mesh::Packet *before = mgr.allocNew(), *after = mgr.allocNew();
  mgr.queueOutbound(after, 0, 0x00000010u);  // just after the wrap
  mgr.queueOutbound(before, 0, 0xFFFFFFF0u); // just before it
  EXPECT_EQ(mgr.getOutboundCount(0xFFFFFFF8u), 1);
  uint32_t at = 0;
  ASSERT_TRUE(mgr.getNextOutboundAfter(0xFFFFFFF8u, at));
  EXPECT_EQ(at, 0x00000010u);
  EXPECT_EQ(mgr.getNextOutbound(0xFFFFFFF8u), before);
  EXPECT_EQ(mgr.getNextOutbound(0x0000000Fu), nullptr);
  EXPECT_EQ(mgr.getNextOutbound(0x00000010u), after);

  mgr.queueInbound(after, 0x00000010u);
  mgr.queueInbound(before, 0xFFFFFFF0u);
  ASSERT_TRUE(mgr.getNextInboundAt(at));
  EXPECT_EQ(at, 0xFFFFFFF0u); // the earliest, although long past
  EXPECT_EQ(mgr.getNextInbound(0xFFFFFFFFu), before);
  EXPECT_EQ(mgr.getNextInbound(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(mgr.getNextInbound(0x20u), after);
}

// The refused packet is the most urgent of the three, yet it displaces nothing. It stays with the
// caller, which is why c is freed along with the two taken back out.
TEST(PacketQueue, aFullQueueRefusesAndChangesNothing) {
  StaticPoolPacketManager pool(3);
  PacketQueue q(2);
  mesh::Packet *a = pool.allocNew(), *b = pool.allocNew(), *c = pool.allocNew();
  EXPECT_TRUE(q.add(a, 3, 0));
  EXPECT_TRUE(q.add(b, 2, 0));
  EXPECT_FALSE(q.add(c, 0, 0));
  EXPECT_EQ(q.count(), 2);
  EXPECT_EQ(q.get(0), b);
  EXPECT_EQ(q.get(0), a);
  for (auto* p : {a, b, c}) pool.free(p);
}

} // namespace
