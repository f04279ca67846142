// ether_realtime: load on the medium server through its sockets, to see whether it keeps real time.
// N stations on loopback sockets register with the server and transmit frames at a given total rate,
// in turn; every frame carries its send time, and every RX_END that comes back is measured against
// that time plus the frame's airtime. Prints one line of key=value figures.
//
//   ether_realtime --ether 127.0.0.1:47100 --stations 1000 --rate 300 --seconds 10

#include "EtherWire.h"
#include "LoraSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace ether;

namespace {

// The run in one view: main registers the stations, starts the receiving threads, then paces the
// frames itself and stamps each with its send time; the threads turn every RX_END into a lateness,
// and main merges the tallies after joining them. The defaults here stand unless parse replaces
// them, and no option sets first_id: station i has the id first_id + i.
struct Settings {
  std::string host = "127.0.0.1";
  uint16_t port = 47100;
  unsigned stations = 100;
  double rate = 100; // frames per second, all stations together
  double seconds = 5;
  unsigned payload = 20;
  unsigned sf = 8;
  double bw_khz = 62.5;
  unsigned threads = 4; // receiving threads, each busy on its share of the sockets
  uint32_t first_id = 0x10000;
};

// Microseconds on the monotonic clock. The main thread stamps frames with it and the receiving
// threads read it too, so the two can be subtracted, and a change of the wall clock during a run
// does not disturb the figures.
uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000u + uint64_t(ts.tv_nsec) / 1000u;
}

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Every option takes a value, so a last word without one fails and main prints the usage.
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--ether") {
      std::string t = v;
      size_t c = t.rfind(':');
      if (c == std::string::npos) return false;
      s.host = t.substr(0, c);
      s.port = uint16_t(std::atoi(t.c_str() + c + 1));
    } else if (a == "--stations") {
      s.stations = unsigned(std::atoi(v));
    } else if (a == "--rate") {
      s.rate = std::atof(v);
    } else if (a == "--seconds") {
      s.seconds = std::atof(v);
    } else if (a == "--payload") {
      s.payload = unsigned(std::atoi(v));
    } else if (a == "--sf") {
      s.sf = unsigned(std::atoi(v));
    } else if (a == "--bw-khz") {
      s.bw_khz = std::atof(v);
    } else if (a == "--threads") {
      s.threads = unsigned(std::atoi(v));
    } else {
      return false;
    }
  }
  // Bounds for all that follows: a payload needs 12 bytes for the sequence number (4) and the send
  // time (8), and two stations are the least that give a frame a receiver. A negative count wraps
  // to a huge unsigned number, which the upper bounds refuse. The bandwidth is left to
  // radio.valid() in main.
  return s.stations >= 2 && s.stations <= 20000 && s.rate > 0 && s.seconds > 0 && s.payload >= 12 &&
         s.payload <= MAX_PAYLOAD && s.threads >= 1 && s.threads <= 64 && s.sf >= 5 && s.sf <= 12;
}

// One receiving thread's findings.
struct Tally {
  // Written by one thread without a lock and read by main only after the join. Corrupted
  // receptions have their entry here as well.
  std::vector<uint32_t> lateness_us; // one per RX_END
  uint64_t rx_start = 0;
  uint64_t corrupted = 0;
};

// Cleared by main to end the receivers. Relaxed order is enough because the flag guards no data:
// the join is what makes the tallies visible to main.
std::atomic<bool> g_receiving{true};

// Each receiving thread polls its share of the sockets without sleeping: a thread asleep in epoll
// would make the server's every send wake it, and the cost of those wake-ups is the generator's, not
// the server's.
void receive(const std::vector<int>& socks, uint32_t airtime_us, Tally& t) {
  constexpr int BATCH = 32;
  static thread_local uint8_t bufs[BATCH][MAX_MESSAGE_SIZE];
  iovec iov[BATCH];
  mmsghdr msgs[BATCH];
  while (g_receiving.load(std::memory_order_relaxed)) {
    for (int fd : socks) {
      for (;;) {
        // The kernel writes lengths and flags back into these headers, so they are set up afresh
        // before each call.
        for (int i = 0; i < BATCH; i++) {
          iov[i] = {bufs[i], MAX_MESSAGE_SIZE};
          std::memset(&msgs[i], 0, sizeof msgs[i]);
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
        // An empty socket gives -1 at once because of MSG_DONTWAIT, and the thread moves on to its
        // next socket.
        if (got <= 0) break;
        // One reading serves the whole batch, taken after the receive, so time a datagram spent
        // waiting in the socket buffer counts as lateness.
        uint64_t now = nowUs();
        for (int i = 0; i < got; i++) {
          const uint8_t* d = bufs[i];
          size_t len = msgs[i].msg_len;
          Header h;
          if (!decodeHeader(d, len, h)) continue;
          if (h.type == MSG_RX_START) {
            t.rx_start++;
          } else if (h.type == MSG_RX_END) {
            RxEnd m;
            if (!decodeRxEnd(d, len, m) || m.payload_len < 12) continue;
            uint64_t sent;
            // Bytes 4 to 11, where main put the send time. They stay in host byte order, since the
            // same process writes and reads them; the copy avoids an unaligned read.
            std::memcpy(&sent, m.payload + 4, 8);
            uint64_t due = sent + airtime_us;
            // Sent at 1,000,000 with an airtime of 200,000, a frame is due at 1,200,000; seen at
            // 1,203,500 it is 3,500 us late. An early one counts as 0, and the cap keeps the value
            // within 32 bits.
            t.lateness_us.push_back(uint32_t(now > due ? std::min<uint64_t>(now - due, UINT32_MAX) : 0));
            if (m.outcome == OUTCOME_CORRUPTED) t.corrupted++;
          }
        }
        // A batch that is not full means the socket was drained, which saves a call that would
        // find nothing.
        if (got < BATCH) break;
      }
    }
  }
}

// Nearest rank, on values sorted in ascending order: for 5 values and p = 0.50, ceil(2.5) - 1 = 2
// picks the third. The result is in ms, and 0 for an empty list.
double percentileMs(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = size_t(std::ceil(p * double(sorted.size()))) - 1;
  return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
}

} // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    std::fprintf(
        stderr,
        "usage: ether_realtime [--ether HOST:PORT] [--stations N] [--rate FRAMES_PER_S] [--seconds S]\n"
        "                      [--payload BYTES 12..255] [--sf 5..12] [--bw-khz KHZ] [--threads N]\n");
    return 2;
  }
  roomclient::LoraSettings radio;
  radio.sf = uint8_t(s.sf);
  radio.bw_khz = s.bw_khz;
  if (!radio.valid()) {
    std::fprintf(stderr, "ether_realtime: no such LoRa setting: SF%u at %.1f kHz\n", s.sf, s.bw_khz);
    return 2;
  }
  Frame f;
  f.params = RadioParams{radio.frequencyHz(), radio.bandwidthHz(),     radio.sf,    radio.cr, radio.sync_word,
                         radio.power_dbm,     radio.preambleSymbols(), FRAME_CRC_ON};
  // All frames have the same payload length and settings, so this one airtime holds for each of
  // them and also gives the receivers their due time.
  f.airtime_us = roomclient::timeOnAirMicros(radio, int(s.payload));
  f.payload_len = uint8_t(s.payload);

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(s.port);
  if (inet_pton(AF_INET, s.host.c_str(), &server.sin_addr) != 1) {
    std::fprintf(stderr, "ether_realtime: not a dotted IPv4 address: %s\n", s.host.c_str());
    return 2;
  }

  // Register every station, one at a time, each on its own socket.
  std::vector<int> socks(s.stations);
  uint8_t buf[MAX_MESSAGE_SIZE];
  for (unsigned i = 0; i < s.stations; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks for 1 MiB, so that bursts can queue while a thread is busy with its other sockets; the
    // system may grant less.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one for each station. The connect below lets
    // send go without an address and keeps out datagrams from other senders.
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      std::fprintf(stderr, "ether_realtime: socket %u: %s\n", i, std::strerror(errno));
      return 1;
    }
    socks[i] = fd;
    bool welcomed = false;
    for (int attempt = 0; attempt < 3 && !welcomed; attempt++) {
      // The encoder fills buf and returns the length, and as an argument it runs before send reads
      // the buffer. HELLO is repeated because UDP may lose it or its answer.
      send(fd, buf, encodeHello(buf, s.first_id + i, ROLE_RADIO), 0);
      pollfd p{fd, POLLIN, 0};
      // Other messages are read and passed over until a second goes by in silence; a server that
      // never answers costs three seconds before the run gives up.
      while (!welcomed && poll(&p, 1, 1000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        Header h;
        welcomed = n > 0 && decodeHeader(buf, size_t(n), h) && h.type == MSG_WELCOME;
      }
    }
    if (!welcomed) {
      std::fprintf(stderr, "ether_realtime: station %u got no WELCOME\n", i);
      return 1;
    }
  }

  // Sized before the threads start: each holds a reference to its element, so this vector must not
  // grow while they run.
  std::vector<Tally> tallies(s.threads);
  std::vector<std::thread> receivers;
  uint64_t expected_frames = uint64_t(s.rate * s.seconds);
  for (unsigned t = 0; t < s.threads; t++) {
    std::vector<int> share;
    // Every threads-th socket: with 4 threads and 10 stations, thread 1 gets 1, 5 and 9. No socket
    // is shared between threads.
    for (unsigned i = t; i < s.stations; i += s.threads) share.push_back(socks[i]);
    // Room for this thread's part of the expected receptions, so the list need not be moved in
    // mid-measurement. For 3000 frames, 1000 stations and 4 threads that is 3000 * 999 / 4 + 1024
    // = 750,274 entries.
    tallies[t].lateness_us.reserve(size_t(expected_frames * (s.stations - 1) / s.threads + 1024));
    receivers.emplace_back(receive, share, f.airtime_us, std::ref(tallies[t]));
  }

  // Frames at even intervals, the stations in turn; HELLO again every 1.5 s to stay registered.
  uint64_t start = nowUs();
  uint64_t interval_ns = uint64_t(1e9 / s.rate);
  uint64_t next_hello = start + 1'500'000;
  uint32_t seq = 0;
  for (uint64_t k = 0; k < expected_frames; k++) {
    // Counted from the start, not from the previous frame, so delays do not add up and a late loop
    // catches up by sending without a wait. Nanoseconds keep the rate: at 300 frames a second,
    // frame 3000 is due at 9,999,999 us, where whole microseconds would give 9,999,000.
    uint64_t at = start + k * interval_ns / 1000;
    for (uint64_t now = nowUs(); now < at; now = nowUs()) {
      uint64_t wait = at - now;
      // Sleeps until about 100 us before the time and spins through the rest, as a sleep may
      // overrun: a wait of 3000 us sleeps 2900.
      if (wait > 200) {
        timespec ts{0, long((wait - 100) * 1000)};
        nanosleep(&ts, nullptr);
      }
    }
    if (nowUs() >= next_hello) {
      for (unsigned i = 0; i < s.stations; i++)
        send(socks[i], buf, encodeHello(buf, s.first_id + i, ROLE_RADIO), 0);
      next_hello += 1'500'000;
    }
    unsigned i = unsigned(k % s.stations);
    // Read after the pacing and the HELLO round, so neither counts as the server's lateness.
    uint64_t sent = nowUs();
    std::memcpy(f.payload, &seq, 4);
    std::memcpy(f.payload + 4, &sent, 8);
    seq++;
    send(socks[i], buf, encodeTx(buf, s.first_id + i, f), 0);
  }
  uint64_t sending_us = nowUs() - start;
  // Wait for the last frames' ends, and then some.
  usleep(f.airtime_us + 500'000);
  g_receiving = false;
  // The threads must be gone before their sockets are closed and their tallies read.
  for (auto& t : receivers) t.join();
  for (unsigned i = 0; i < s.stations; i++) {
    send(socks[i], buf, encodeBye(buf, s.first_id + i), 0);
    close(socks[i]);
  }

  std::vector<uint32_t> all;
  uint64_t rx_start = 0, corrupted = 0;
  for (auto& t : tallies) {
    all.insert(all.end(), t.lateness_us.begin(), t.lateness_us.end());
    rx_start += t.rx_start;
    corrupted += t.corrupted;
  }
  std::sort(all.begin(), all.end());
  // Each frame should reach every station but its sender: 3000 frames among 1000 stations make
  // 2,997,000 receptions. The printed share is measured against this.
  uint64_t expected = expected_frames * (s.stations - 1);
  std::printf(
      "stations=%u rate=%.0f seconds=%.1f airtime_us=%u frames=%llu receptions=%zu expected=%llu "
      "share=%.4f receptions_per_s=%.0f rx_start=%llu corrupted=%llu p50_ms=%.2f p99_ms=%.2f p999_ms=%.2f "
      "max_ms=%.2f\n",
      s.stations, s.rate, sending_us / 1e6, f.airtime_us, (unsigned long long)expected_frames, all.size(),
      (unsigned long long)expected, expected ? double(all.size()) / double(expected) : 0.0,
      double(all.size()) / (sending_us / 1e6), (unsigned long long)rx_start, (unsigned long long)corrupted,
      percentileMs(all, 0.50), percentileMs(all, 0.99), percentileMs(all, 0.999),
      all.empty() ? 0.0 : all.back() / 1000.0);
  return 0;
}
