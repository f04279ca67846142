// A station of the emulated chip against a loopback socket that plays the medium server: HELLO,
// WELCOME, TX, RX_START and RX_END as the medium protocol lays them out, HELLO repeated every 2 s, BYE
// on leaving, malformed datagrams ignored, every way of failing to join, and the medium's clock
// followed when it keeps simulated time.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <sys/eventfd.h>
#include <unistd.h>

#include <EtherWire.h>
#include <LoraTiming.h>
#include "Station.h"

#include <ChildProcess.h>
#include <UdpStation.h>

namespace {

using namespace airlume;
using namespace ether;
using testkit::Bytes;
using testkit::UdpSocket;
using testkit::waitUntil;
using namespace std::chrono_literals;

Bytes x(Station& st, Bytes out) {
  Bytes in(out.size());
  st.transfer(out.data(), out.size(), in.data());
  return in;
}

// LoRa at 915 MHz, SF7, 500 kHz, 4/5, 8 preamble symbols, CRC, 4-byte frames.
void configure(Station& st) {
  for (const Bytes& f : std::vector<Bytes>{{0x8A, 0x01},
                                           {0x8B, 7, 0x06, 0x01, 0x00},
                                           {0x8C, 0x00, 8, 0x00, 4, 0x01, 0x00},
                                           {0x86, 0x39, 0x30, 0x00, 0x00},
                                           {0x8E, 14, 0x04}})
    ASSERT_EQ(x(st, f)[1], 0xA2);
}

uint32_t frameAirtime() {
  lora::Shape s;
  s.sf = 7, s.bw_hz = 500000, s.cr = 5, s.preamble = 8;
  return lora::timeOnAirUs(s, 4);
}

std::atomic<int> g_dio1_rises{0};
void onPin(void*, int pin, int level) {
  if (pin == PIN_DIO1 && level) g_dio1_rises++;
}

TEST(StationWire, SpeaksTheMediumProtocol) {
  UdpSocket server;
  Station st;
  const std::string ether = "udp://" + server.address();
  auto joined = std::async(std::launch::async, [&] { return st.open(7, "127.0.0.1", ether.c_str()); });
  sockaddr_in station{};
  Bytes m = server.receive(2000ms, &station);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m, (Bytes{'A', 'E', 'T', 'H', 1, MSG_HELLO, 7, 0, 0, 0, ROLE_RADIO}));
  uint8_t buf[MAX_MESSAGE_SIZE];
  server.sendTo(station, buf, encodeWelcome(buf, 8, 1)); // addressed to another node: not ours
  server.sendTo(station, buf, encodeWelcome(buf, 7, 1));
  ASSERT_EQ(joined.get(), 0);
  EXPECT_EQ(st.localPort(), ntohs(station.sin_port));
  ASSERT_TRUE(st.openChip(onPin, nullptr));
  configure(st);

  // Transmit: the frame goes to the server, and TxDone comes after its airtime.
  g_dio1_rises = 0;
  x(st, {0x0E, 0x00, 0xCA, 0xFE, 0x00, 0x01});
  x(st, {0x08, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0});
  x(st, {0x83, 0x00, 0x00, 0x00});
  m = server.receiveType(MSG_TX, 1000ms);
  ASSERT_FALSE(m.empty());
  Header h;
  ASSERT_TRUE(decodeHeader(m.data(), m.size(), h));
  EXPECT_EQ(h.node_id, 7u);
  AirFrame f;
  ASSERT_TRUE(decodeTx(m.data(), m.size(), f));
  EXPECT_EQ(f.params.frequency_hz, 915000000u);
  EXPECT_EQ(f.params.bandwidth_hz, 500000u);
  EXPECT_EQ(f.params.spreading_factor, 7);
  EXPECT_EQ(f.params.power_dbm, 14);
  EXPECT_EQ(f.params.sync_word, 0x12);
  EXPECT_EQ(f.airtime_us, frameAirtime());
  EXPECT_EQ(Bytes(f.payload, f.payload + f.payload_len), (Bytes{0xCA, 0xFE, 0x00, 0x01}));
  EXPECT_TRUE(waitUntil([] { return g_dio1_rises == 1; }, 1000ms));
  EXPECT_EQ(st.pin(PIN_DIO1), 1);

  // Receive. First datagrams the station must ignore.
  x(st, {0x02, 0x03, 0xFF});
  x(st, {0x08, 0x02, 0x76, 0x00, 0x02, 0, 0, 0, 0});
  x(st, {0x82, 0xFF, 0xFF, 0xFF});
  RxStart rs;
  rs.frame_id = 41, rs.sender_id = 2, rs.params = f.params, rs.airtime_us = f.airtime_us;
  rs.rssi_x10 = -853, rs.snr_x10 = -35, rs.payload_len = 4;
  RxEnd re;
  re.frame_id = 41, re.rssi_x10 = -853, re.snr_x10 = -35, re.payload_len = 4;
  re.payload[0] = 1, re.payload[1] = 2, re.payload[2] = 3, re.payload[3] = 4;
  size_t n = encodeRxStart(buf, 7, rs);
  Bytes good_start(buf, buf + n);
  // Junk about another frame: had any of it been taken, the receiver would be locked on frame 40.
  RxStart other = rs;
  other.frame_id = 40;
  n = encodeRxStart(buf, 7, other);
  Bytes other_node(buf, buf + n);
  other_node[6] = 8;
  Bytes bad_magic(buf, buf + n);
  bad_magic[1] = 'X';
  Bytes bad_version(buf, buf + n);
  bad_version[4] = 2;
  Bytes cut(buf, buf + n - 1);
  n = encodeRxEnd(buf, 7, re);
  Bytes good_end(buf, buf + n);
  Bytes end_cut(good_end.begin(), good_end.end() - 2);
  for (const Bytes& junk : {other_node, bad_magic, bad_version, cut, Bytes{0x41}, end_cut})
    server.sendTo(station, junk);
  server.sendTo(station, good_start);
  server.sendTo(station, end_cut);
  EXPECT_FALSE(waitUntil([] { return g_dio1_rises == 2; }, 100ms));
  Bytes irq = x(st, {0x12, 0, 0, 0});
  EXPECT_EQ(irq[3], 0x14); // preamble and header of the good frame, nothing from the junk
  server.sendTo(station, good_end);
  ASSERT_TRUE(waitUntil([] { return g_dio1_rises == 2; }, 1000ms));
  irq = x(st, {0x12, 0, 0, 0});
  EXPECT_EQ(irq[3], 0x16); // preamble, header valid, RX done
  EXPECT_EQ(x(st, {0x1E, 0x00, 0x00, 0, 0, 0, 0}), (Bytes{0xD2, 0xD2, 0xD2, 1, 2, 3, 4}));
  Bytes status = x(st, {0x14, 0, 0, 0, 0});
  EXPECT_EQ(status[3], uint8_t(-14)); // -3.5 dB in quarter dB
  EXPECT_EQ(status[4], 171);          // -85.3 dBm as -85.5

  // HELLO again within 2 s, then BYE on leaving.
  m = server.receiveType(MSG_HELLO, 3000ms);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[6], 7);
  st.close();
  m = server.receiveType(MSG_BYE, 1000ms);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m, (Bytes{'A', 'E', 'T', 'H', 1, MSG_BYE, 7, 0, 0, 0}));
}

TEST(StationWire, JoinFailsOnBadAddressesAndWithoutWelcome) {
  for (const char* ether : {"127.0.0.1", "udp://127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                            "localhost:", "udp://", "1.2.3:80", "127.0.0.1:12a", ":47100"}) {
    SCOPED_TRACE(ether);
    Station st;
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(st.open(1, "127.0.0.1", ether), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  UdpSocket silent;
  {
    Station st;
    EXPECT_NE(st.open(1, "not-an-address", silent.address().c_str()), 0);
  }
  Station st;
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(st.open(1, "", silent.address().c_str()), 0); // empty bind address: 127.0.0.1
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  Bytes m = silent.receiveType(MSG_HELLO, 100ms);
  EXPECT_FALSE(m.empty());

  // The same station may then run alone: its frames end after their airtime and reach nobody.
  ASSERT_EQ(st.open(1, nullptr, ""), 0);
  EXPECT_EQ(st.localPort(), 0);
  ASSERT_TRUE(st.openChip(onPin, nullptr));
  EXPECT_FALSE(st.openChip(onPin, nullptr));
  configure(st);
  g_dio1_rises = 0;
  x(st, {0x08, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0});
  x(st, {0x83, 0x00, 0x00, 0x00});
  EXPECT_TRUE(waitUntil([] { return g_dio1_rises == 1; }, 1000ms));
}

} // namespace

namespace {

// The chip's pin callback in simulated time, as the node wires it: DIO1 rising wakes the idle wait.
struct WakeOnDio1 {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~WakeOnDio1() { close(fd); }
  static void onPin(void* user, int pin, int level) {
    if (pin != PIN_DIO1 || !level) return;
    uint64_t one = 1;
    (void)write(static_cast<WakeOnDio1*>(user)->fd, &one, sizeof(one));
  }
  void clear() {
    uint64_t v;
    (void)read(fd, &v, sizeof(v));
  }
};

} // namespace

// A medium that keeps simulated time: the station's clock is the medium's, the chip's timers fire on
// it, a frame goes on air after the transmitter's ramp, and every TIME, RX_START and RX_END is counted
// in the IDLE that says until when the station has nothing to do.
TEST(StationWire, FollowsTheMediumsClock) {
  UdpSocket server;
  Station st;
  const std::string ether = "udp://" + server.address();
  auto joined = std::async(std::launch::async, [&] { return st.open(7, "127.0.0.1", ether.c_str()); });
  sockaddr_in station{};
  ASSERT_FALSE(server.receiveType(MSG_HELLO, 2000ms, &station).empty());
  uint8_t buf[MAX_MESSAGE_SIZE];
  server.sendTo(station, buf, encodeSimWelcome(buf, 7, SimWelcome{5'000'000, 1'767'225'600, 42}));
  ASSERT_EQ(joined.get(), 0);
  ASSERT_TRUE(st.simulated());
  EXPECT_EQ(st.simNow(), 5'000'000u);
  WakeOnDio1 wake;
  ASSERT_TRUE(st.openChip(WakeOnDio1::onPin, &wake));
  configure(st);

  auto idleAt = [&](uint64_t until, uint64_t console) {
    return std::async(std::launch::async,
                      [&st, &wake, until, console] { return st.simIdle(until, wake.fd, console); });
  };
  // The next IDLE that says something new: one said again after a second of silence is skipped.
  IdleReport last{~0u, 0, 0};
  auto nextIdle = [&] {
    IdleReport r;
    do {
      Bytes m = server.receiveType(MSG_IDLE, 2000ms);
      EXPECT_TRUE(decodeIdle(m.data(), m.size(), r));
      if (m.empty()) break;
    } while (r.seq == last.seq && r.until_us == last.until_us && r.console_bytes == last.console_bytes);
    last = r;
    return r;
  };
  auto tick = [&](uint64_t t, uint32_t seq) {
    server.sendTo(station, buf, encodeTime(buf, 7, TimeTick{t, seq}));
  };

  // Nothing to do before 6 s: said once, and over when the medium says it is 6 s.
  auto waiting = idleAt(6'000'000, 3);
  IdleReport r = nextIdle();
  EXPECT_EQ(r.seq, 0u);
  EXPECT_EQ(r.until_us, 6'000'000u);
  EXPECT_EQ(r.console_bytes, 3u);
  tick(6'000'000, 1);
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_EQ(st.simNow(), 6'000'000u);

  // A frame: it goes on air 326 us later (126 us to TX, a 200 us ramp), and TxDone wakes the node.
  x(st, {0x08, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0});
  x(st, {0x83, 0x00, 0x00, 0x00});
  waiting = idleAt(60'000'000, 3);
  r = nextIdle();
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.until_us, 6'000'326u);
  EXPECT_TRUE(server.receiveType(MSG_TX, 50ms).empty()) << "not before its ramp";
  tick(6'000'326, 2);
  ASSERT_FALSE(server.receiveType(MSG_TX, 2000ms).empty());
  r = nextIdle();
  EXPECT_EQ(r.seq, 2u);
  EXPECT_EQ(r.until_us, 6'000'326u + frameAirtime());
  tick(r.until_us, 3);
  EXPECT_EQ(waiting.get(), 1);
  wake.clear();

  // A reception: its start and end are two pieces of work; RxDone wakes the node.
  x(st, {0x02, 0xFF, 0xFF});
  x(st, {0x08, 0x00, 0x02, 0x00, 0x02, 0, 0, 0, 0});
  x(st, {0x82, 0xFF, 0xFF, 0xFF});
  const uint64_t t0 = st.simNow();
  waiting = idleAt(60'000'000, 3);
  EXPECT_EQ(nextIdle().seq, 3u);
  RxStart rs;
  rs.frame_id = 5, rs.sender_id = 2, rs.airtime_us = frameAirtime(), rs.rssi_x10 = -800, rs.snr_x10 = 50;
  rs.payload_len = 4;
  rs.params = RadioParams{915000000, 500000, 7, 5, 0x12, 14, 8, FRAME_CRC_ON};
  server.sendTo(station, buf, encodeRxStart(buf, 7, rs));
  EXPECT_EQ(nextIdle().seq, 4u);
  tick(t0 + frameAirtime(), 5);
  RxEnd re;
  re.frame_id = 5, re.rssi_x10 = -800, re.snr_x10 = 50, re.payload_len = 4;
  server.sendTo(station, buf, encodeRxEnd(buf, 7, re));
  EXPECT_EQ(waiting.get(), 1);
  server.drain(); // an IDLE the station may have sent between the TIME and the end
  EXPECT_EQ(st.simIdle(60'000'000, wake.fd, 4), 1) << "a wake not yet taken ends the wait at once";
  wake.clear();
  waiting = idleAt(60'000'000, 4);
  r = nextIdle();
  EXPECT_EQ(r.seq, 6u);
  EXPECT_EQ(r.console_bytes, 4u);
  tick(60'000'000, 7);
  EXPECT_EQ(waiting.get(), 0);

  // Greetings go on by the wall clock meanwhile.
  EXPECT_FALSE(server.receiveType(MSG_HELLO, 3000ms).empty());
  st.close();
}
