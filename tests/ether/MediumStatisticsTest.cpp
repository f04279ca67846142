// The medium's collision outcomes against the closed forms of pure ALOHA, capture, orthogonal
// channels and link loss. Stations send as Poisson processes on the model's own clock (no sockets),
// and the medium's observer reports the outcome of every frame at every receiver.
//
// Why the closed forms hold: a frame of airtime T from s reaches r intact when no frame that disturbs
// it at r starts within T before or after its own start (a window of 2T), and r itself starts no
// frame in that window (half duplex). With independent Poisson senders of rate λ the chance that
// none of k such stations starts in the window is exp(-k λ 2T). The senders are pure Poisson
// processes, so a station may start a frame while its previous one is still on the air; such frames
// are sent (they disturb others as any frame does) but only frames whose sender had no other frame
// on the air within T of them are counted ("clean" frames), since a radio sends one frame at a time.
// Whether a frame of s is clean depends on s's own process only, so counting clean frames keeps the
// other stations' starts Poisson and the closed forms exact.
//
// Tolerance, from the sample size: the share is a mean over F clean frames of X_f, the fraction of
// f's receivers that got it intact. Each X_f lies in [0, 1], so its variance is at most p(1 - p);
// X_f and X_g are independent unless their starts are within 2T_max (their windows then share
// time), and a frame has on average ν = (total frame rate) x 4T_max such neighbours. Hence
// Var(share) <= p(1 - p)(1 + ν) / F, and the tests allow four times that standard deviation: for pure
// ALOHA at 0.2 frames/s (p = 0.335, ν = 2.4, F = 35,000) that is ±0.019, 5.6 % of the share; at
// 0.05 frames/s (p = 0.76, ν = 0.6, F = 39,000) ±0.011, 1.5 %. Loss draws are independent per
// (frame, receiver), so there the binomial bound over the pairs holds. The runs are seeded, so the outcome is
// the same on every run; the bound says how far a correct medium may stray at this sample size, and a medium
// whose capture threshold, collision window or half-duplex rule is changed strays further at one load or
// more.

#include "EtherWire.h"
#include "LoraTiming.h"
#include "medium/Medium.h"
#include "medium/ReceptionModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <vector>

using namespace ether;

namespace {

constexpr uint32_t BASE_FREQUENCY_HZ = 869'525'000;
constexpr uint32_t BANDWIDTH_HZ = 62'500;
constexpr uint8_t PAYLOAD_BYTES = 20;
constexpr uint64_t START_US = 1'000'000;
constexpr uint64_t HELLO_EVERY_US = 8'000'000; // within the 10 s after which a silent station is forgotten

Peer peerOf(uint32_t id) {
  return Peer{0x7F000001, uint16_t(30000 + id)};
}

// A 20-byte frame with the node's settings for this spreading factor, and the airtime the transceiver
// data sheet gives for it (304.128 ms at SF8).
Frame loraFrame(uint8_t sf, uint32_t frequency_hz = BASE_FREQUENCY_HZ) {
  lora::Shape shape;
  shape.sf = sf;
  shape.bw_hz = BANDWIDTH_HZ;
  shape.cr = 5;
  shape.preamble = sf <= 8 ? 32 : 16;
  shape.crc = true;
  shape.ldro = lora::symbolUs(sf, BANDWIDTH_HZ) >= 16'000.0;
  Frame f;
  f.params = RadioParams{frequency_hz, BANDWIDTH_HZ, sf, 5, 0x12, 22, shape.preamble, FRAME_CRC_ON};
  f.airtime_us = lora::timeOnAirUs(shape, PAYLOAD_BYTES);
  f.payload_len = PAYLOAD_BYTES;
  return f;
}

struct Station {
  uint32_t id;
  Frame frame;       // every frame it sends
  double rate_per_s; // Poisson rate of its frame starts
  int group;         // which tally its frames and receptions belong to
};

struct SentFrame {
  size_t station; // index into the run's stations
  uint64_t start_us;
  bool clean = true; // no other frame of the same sender on the air within its airtime
};

struct HeardAt {
  uint32_t frame_id;
  uint32_t receiver_id;
  Heard heard;
  uint8_t cause; // with a reception model on
};

// Everything a run produced: the frames in the order the medium numbered them (id - 1), and the
// outcome at each receiver as the medium decided it.
struct RunResult {
  std::vector<SentFrame> frames;
  std::vector<HeardAt> outcomes;
};

class OutcomeLog : public AirObserver {
 public:
  explicit OutcomeLog(std::vector<HeardAt>& outcomes) : _outcomes(outcomes) {}
  void sent(uint64_t, uint32_t, uint32_t, const Frame&) override {}
  void received(uint64_t, uint32_t frame_id, uint32_t, const AirReception& r, const Frame&) override {
    _outcomes.push_back({frame_id, r.receiver_id, r.heard, r.why.cause});
  }

 private:
  std::vector<HeardAt>& _outcomes;
};

// The senders are Poisson processes: a station may start a frame while its previous one is on the air.
MediumLimits poissonLimits() {
  MediumLimits l;
  l.one_frame_at_a_time = false;
  return l;
}

// What the medium sends to the stations is not looked at here.
class Discard : public Outbox {
 public:
  void send(const Peer&, const uint8_t*, size_t) override {}
};

// Uniform in [0, 1) from the top 53 bits, so the schedule is the same with every standard library.
double uniform(std::mt19937_64& rng) {
  return double(rng() >> 11) * 0x1.0p-53;
}

// Runs `stations` over `links` for as long as they take to send about `frames` frames, every station
// re-registering in time.
RunResult run(const std::vector<Station>& stations, LinkTable links, double frames, uint64_t seed,
              const ReceptionModels& models = {}) {
  RunResult result;
  Discard out;
  OutcomeLog log(result.outcomes);
  Medium medium(out, std::move(links), 1, poissonLimits());
  medium.setModels(models);
  medium.setObserver(&log);
  std::mt19937_64 rng(seed);
  auto gapUs = [&](double rate) { return -std::log1p(-uniform(rng)) / rate * 1e6; };

  uint8_t b[MAX_MESSAGE_SIZE];
  auto helloAll = [&](uint64_t now) {
    for (const Station& s : stations)
      medium.handleDatagram(now, peerOf(s.id), true, b, encodeHello(b, s.id, ROLE_RADIO));
  };

  double total_rate = 0;
  for (const Station& s : stations) total_rate += s.rate_per_s;
  const double end_us = double(START_US) + frames / total_rate * 1e6;
  std::vector<double> next(stations.size());
  for (size_t i = 0; i < stations.size(); i++)
    next[i] = stations[i].rate_per_s > 0 ? double(START_US) + gapUs(stations[i].rate_per_s) : HUGE_VAL;
  uint64_t next_hello = START_US;
  for (;;) {
    // A station of rate 0 only listens.
    size_t i = size_t(std::min_element(next.begin(), next.end()) - next.begin());
    if (next[i] >= end_us) break;
    uint64_t t = uint64_t(std::llround(next[i]));
    for (; next_hello <= t; next_hello += HELLO_EVERY_US) helloAll(next_hello);
    const Station& s = stations[i];
    medium.handleDatagram(t, peerOf(s.id), true, b, encodeTx(b, s.id, s.frame));
    result.frames.push_back({i, t});
    next[i] += gapUs(s.rate_per_s);
  }
  medium.advance(uint64_t(end_us) + 10'000'000);
  EXPECT_EQ(medium.stats().frames, result.frames.size()) << "every frame accepted";

  // A frame is clean when its sender's previous frame ended before it and the next starts after it.
  std::vector<SentFrame*> last(stations.size(), nullptr);
  for (SentFrame& f : result.frames) {
    SentFrame* prev = last[f.station];
    if (prev && prev->start_us + stations[f.station].frame.airtime_us >= f.start_us) {
      f.clean = false;
      prev->clean = false;
    }
    last[f.station] = &f;
  }
  return result;
}

struct Share {
  uint64_t frames = 0; // clean frames counted
  uint64_t pairs = 0;  // (frame, receiver) pairs
  uint64_t intact = 0;
  uint32_t last_frame_id = 0;
  double value() const { return pairs ? double(intact) / double(pairs) : 0.0; }
};

// Share intact of the clean frames, by (sender's group, receiver's group).
std::map<std::pair<int, int>, Share> sharesByGroup(const std::vector<Station>& stations, const RunResult& r) {
  std::vector<int> group_of; // by node id
  for (const Station& s : stations) {
    if (group_of.size() <= s.id) group_of.resize(s.id + 1);
    group_of[s.id] = s.group;
  }
  std::map<std::pair<int, int>, Share> shares;
  for (const HeardAt& o : r.outcomes) {
    const SentFrame& f = r.frames.at(o.frame_id - 1);
    if (!f.clean) continue;
    Share& s = shares[{stations[f.station].group, group_of.at(o.receiver_id)}];
    // The outcomes of one frame come one after the other.
    if (s.last_frame_id != o.frame_id) s.frames++;
    s.last_frame_id = o.frame_id;
    s.pairs++;
    s.intact += o.heard == Heard::INTACT;
  }
  return shares;
}

// Frames of all stations that start within 2T_max either side of a frame, on average.
double neighbours(const std::vector<Station>& stations) {
  double rate = 0, longest_s = 0;
  for (const Station& s : stations) {
    rate += s.rate_per_s;
    longest_s = std::max(longest_s, s.frame.airtime_us / 1e6);
  }
  return rate * 4 * longest_s;
}

double tolerance(double p, uint64_t frames, double nu) {
  return 4.0 * std::sqrt(p * (1 - p) * (1 + nu) / double(frames));
}

void expectShare(const Share& s, double expected, double nu, const std::string& what) {
  double tol = tolerance(expected, s.frames, nu);
  EXPECT_NEAR(s.value(), expected, tol)
      << what << ": " << s.intact << " of " << s.pairs << " pairs intact (" << s.frames
      << " clean frames), closed form " << expected << ", ratio " << s.value() / expected;
}

LinkTable linksBySenderPower(const std::vector<Station>& stations,
                             const std::function<int16_t(int)>& rssi_x10) {
  LinkTable t;
  for (const Station& a : stations)
    for (const Station& b : stations)
      if (a.id != b.id) t.set(a.id, b.id, LinkParams{rssi_x10(a.group), 100, 0.0});
  return t;
}

// Per-station frame rates (per second) of the three offered loads.
constexpr double RATES[] = {0.05, 0.1, 0.2};

} // namespace

// Ten stations at equal power, all on one channel: share intact = exp(-(N-1) λ 2T).
TEST(MediumStatistics, pureAlohaWithHalfDuplex) {
  const int n = 10;
  const Frame frame = loraFrame(8);
  ASSERT_EQ(frame.airtime_us, 304'128u);
  const double t_s = frame.airtime_us / 1e6;
  for (double rate : RATES) {
    std::vector<Station> stations;
    for (int i = 0; i < n; i++) stations.push_back({uint32_t(i + 1), frame, rate, 0});
    RunResult r = run(stations, LinkTable::fullMesh(), 40'000, 11);
    Share s = sharesByGroup(stations, r)[{0, 0}];
    ASSERT_EQ(s.pairs, s.frames * (n - 1)) << "every clean frame has an outcome at every other station";
    expectShare(s, std::exp(-(n - 1) * rate * 2 * t_s), neighbours(stations),
                "rate " + std::to_string(rate) + "/s");
  }
}

// Two groups of five whose received powers differ by `gap_db`. At the capture threshold (6 dB) a strong
// frame survives every weak one, so only the other strong stations and the receiver itself count
// against it; just below the threshold every overlap destroys both frames, as in pure ALOHA.
TEST(MediumStatistics, captureBetweenTwoPowerGroups) {
  const int per_group = 5;
  const Frame frame = loraFrame(8);
  const double t_s = frame.airtime_us / 1e6;
  enum { STRONG = 0, WEAK = 1 };
  const struct {
    int gap_x10;
    bool captures;
  } gaps[] = {{60, true}, {59, false}};
  for (auto [gap_x10, captures] : gaps) {
    for (double rate : RATES) {
      std::vector<Station> stations;
      for (int i = 0; i < 2 * per_group; i++)
        stations.push_back({uint32_t(i + 1), frame, rate, i < per_group ? STRONG : WEAK});
      auto rssi = [gap_x10](int group) { return int16_t(group == STRONG ? -700 : -700 - gap_x10); };
      RunResult r = run(stations, linksBySenderPower(stations, rssi), 12'000, 12);
      auto shares = sharesByGroup(stations, r);
      // Stations whose start in the window spoils the frame, beside its sender.
      auto expected = [&](int k) { return std::exp(-k * rate * 2 * t_s); };
      const int all_others = 2 * per_group - 1;
      std::string what =
          "gap " + std::to_string(gap_x10 / 10.0) + " dB, rate " + std::to_string(rate) + "/s, ";
      double nu = neighbours(stations);
      expectShare(shares[{STRONG, STRONG}], expected(captures ? per_group - 1 : all_others), nu,
                  what + "strong frames at strong receivers");
      expectShare(shares[{STRONG, WEAK}], expected(captures ? per_group : all_others), nu,
                  what + "strong frames at weak receivers");
      expectShare(shares[{WEAK, STRONG}], expected(all_others), nu, what + "weak frames at strong receivers");
      expectShare(shares[{WEAK, WEAK}], expected(all_others), nu, what + "weak frames at weak receivers");
    }
  }
}

// Four channels of three stations at equal power: SF8 on the base frequency, SF8 just over a quarter
// bandwidth above and below it, and SF9 on the base frequency. Frames disturb only frames of their own
// channel; a receiver that transmits on any channel still hears nothing. With airtimes T_c, a frame of
// channel c at receiver r is intact with chance exp(-Σ λ (T_c + T_k)) over the other stations k of
// channel c and r itself.
TEST(MediumStatistics, otherSpreadingFactorsAndFarFrequenciesNeverInterfere) {
  const uint32_t apart = BANDWIDTH_HZ / 4 + 1;
  const Frame channels[] = {loraFrame(8), loraFrame(8, BASE_FREQUENCY_HZ + apart),
                            loraFrame(8, BASE_FREQUENCY_HZ - apart), loraFrame(9)};
  const int per_channel = 3, n_channels = 4;
  for (double rate : RATES) {
    std::vector<Station> stations;
    for (int c = 0; c < n_channels; c++)
      for (int k = 0; k < per_channel; k++)
        stations.push_back({uint32_t(stations.size() + 1), channels[c], rate, c});
    RunResult r = run(stations, LinkTable::fullMesh(), 12'000, 13);
    auto shares = sharesByGroup(stations, r);
    double nu = neighbours(stations);
    for (int c = 0; c < n_channels; c++) {
      for (int rc = 0; rc < n_channels; rc++) {
        double t_c = channels[c].airtime_us / 1e6, t_r = channels[rc].airtime_us / 1e6;
        // The sender's channel mates (the receiver among them when it shares the channel) ...
        double exponent = (per_channel - 1) * rate * 2 * t_c;
        // ... and a receiver on another channel, by its own transmissions.
        if (rc != c) exponent += rate * (t_c + t_r);
        expectShare(shares[{c, rc}], std::exp(-exponent), nu,
                    "rate " + std::to_string(rate) + "/s, channel " + std::to_string(c) + " at channel " +
                        std::to_string(rc));
      }
    }
  }
}

// Frames one at a time over links that lose a share `loss` of them: the receptions that arrive are
// binomial, within four standard deviations of 1 - loss (sqrt(loss (1 - loss) / pairs)).
TEST(MediumStatistics, seededLinkLoss) {
  const int n = 5;
  const Frame frame = loraFrame(8);
  for (double loss : {0.1, 0.5, 0.9}) {
    LinkTable t;
    t.setDefault(LinkParams{-700, 100, loss});
    std::vector<Station> stations;
    for (int i = 0; i < n; i++) stations.push_back({uint32_t(i + 1), frame, 1.0, 0});
    RunResult result;
    Discard out;
    OutcomeLog log(result.outcomes);
    Medium medium(out, t, 21);
    medium.setObserver(&log);
    uint8_t b[MAX_MESSAGE_SIZE];
    uint64_t now = START_US;
    const int frames = 4000;
    for (int k = 0; k < frames; k++, now += frame.airtime_us + 1) {
      if (k % 4 == 0) {
        for (const Station& s : stations)
          medium.handleDatagram(now, peerOf(s.id), true, b, encodeHello(b, s.id, ROLE_RADIO));
      }
      uint32_t sender = uint32_t(1 + k % n);
      medium.handleDatagram(now, peerOf(sender), true, b, encodeTx(b, sender, frame));
    }
    medium.advance(now + frame.airtime_us);
    const double pairs = double(frames) * (n - 1);
    uint64_t intact = 0;
    for (const HeardAt& o : result.outcomes) intact += o.heard == Heard::INTACT;
    EXPECT_EQ(intact, result.outcomes.size()) << "frames one at a time never collide";
    EXPECT_EQ(medium.stats().lost + intact, uint64_t(pairs));
    EXPECT_NEAR(double(intact) / pairs, 1 - loss, 4 * std::sqrt(loss * (1 - loss) / pairs))
        << "loss " << loss << ": " << intact << " of " << pairs << " arrived";
  }
}

// Two groups on different spreading factors, one receiver that only listens, the interference model
// on. A clean frame of group A (airtime T_A, power P_A) is spoilt at the receiver when the energy of
// group B's frames (T_B, P_B) over it, P_B times their summed overlap O, is more than the isolation
// threshold M[A][B] allows: O > O* = T_A 10^((P_A - P_B - M)/10). With O* shorter than both frames,
// a B frame overlaps by O* or more unless it starts within O* of either end of the A frame, where
// its overlap is uniform on (0, O*). The B starts are Poisson (total rate Λ): none may fall in the
// middle (chance exp(-Λ (T_A + T_B - 2 O*))), and the n that fall in the two edges (Poisson, mean
// μ = 2 Λ O*) must sum to no more than O*, which n uniform shares do with chance 1/n!. So
//   P(no loss to B) = exp(-Λ (T_A + T_B)) Σ_n μ^n / (n!)²,
// times pure ALOHA among A's own stations. B's frames stand far above their own threshold and lose
// to their own group only. The tolerance is the medium's ALOHA one.
TEST(MediumStatistics, interferenceBetweenSpreadingFactorsLosesAtTheMatrixRate) {
  enum { A = 0, B = 1, RECEIVER = 2 };
  const int n_a = 3, n_b = 4;
  const double rate_a = 0.3, rate_b = 0.2;
  struct Pair {
    uint8_t sf_a, sf_b;
  };
  for (Interference model : {Interference::CROCE, Interference::GOURSAUD}) {
    for (Pair pair : {Pair{8, 9}, Pair{9, 7}}) {
      // How far the signal stands from the threshold: O* is a tenth of the frame, or 0.32 of it.
      for (int x_db : {-10, -5}) {
        const Frame fa = loraFrame(pair.sf_a), fb = loraFrame(pair.sf_b);
        const double t_a = fa.airtime_us / 1e6, t_b = fb.airtime_us / 1e6;
        const int m_db = *isolationThresholdX10(model, pair.sf_a, pair.sf_b) / 10;
        const int16_t p_a = -1000, p_b = int16_t(p_a - 10 * (m_db + x_db));
        std::vector<Station> stations;
        for (int i = 0; i < n_a; i++) stations.push_back({uint32_t(stations.size() + 1), fa, rate_a, A});
        for (int i = 0; i < n_b; i++) stations.push_back({uint32_t(stations.size() + 1), fb, rate_b, B});
        const uint32_t receiver = uint32_t(stations.size() + 1);
        stations.push_back({receiver, fa, 0.0, RECEIVER});
        LinkTable links;
        for (const Station& s : stations)
          if (s.id != receiver) links.set(s.id, receiver, LinkParams{s.group == A ? p_a : p_b, 100, 0.0});
        ReceptionModels models;
        models.interference = model;
        RunResult r = run(stations, std::move(links), 50'000, model == Interference::CROCE ? 31 : 32, models);
        auto shares = sharesByGroup(stations, r);

        const double lambda = n_b * rate_b;
        const double o_star = t_a * std::pow(10.0, x_db / 10.0);
        ASSERT_LT(o_star, std::min(t_a, t_b));
        const double mu = 2 * lambda * o_star;
        double edges = 0, term = 1;
        for (int n = 0; n < 30; n++) {
          edges += term;
          term *= mu / double((n + 1) * (n + 1));
        }
        const double spared = std::exp(-lambda * (t_a + t_b)) * edges;
        const double nu = neighbours(stations);
        std::string what = std::string(interferenceName(model)) + ", SF" + std::to_string(pair.sf_a) +
                           " under SF" + std::to_string(pair.sf_b) + ", " + std::to_string(x_db) +
                           " dB from the threshold";
        expectShare(shares[{A, RECEIVER}], std::exp(-(n_a - 1) * rate_a * 2 * t_a) * spared, nu,
                    what + ": the wanted group");
        expectShare(shares[{B, RECEIVER}], std::exp(-(n_b - 1) * rate_b * 2 * t_b), nu,
                    what + ": the interferers themselves");
      }
    }
  }
}

// Capture timing: stations of equal power send as Poisson processes (total rate Λ, airtime T) to a
// receiver that only listens; a weaker station sends a probe every ten airtimes, 10 dB below them.
// Among the strong frames alone the receiver is a non-paralysable counter: the first frame holds it
// for T, later ones in that time are lost to it, so it is free a share 1/(1 + ΛT) of the time. A probe
// that finds it held is lost (share ΛT/(1 + ΛT)); one that finds it free holds it, and is taken when a
// strong frame starts within its window W = (preamble - clean symbols) symbols, so
//   taken = (1 - exp(-Λ W)) / (1 + ΛT),
// and it arrives intact only when no strong frame is on the air at any moment of it: exp(-2ΛT). Probes
// ten airtimes apart are close to independent: binomial tolerance, four standard deviations.
TEST(MediumStatistics, captureTimingTakesProbesWithinThePreambleWindow) {
  const int strong = 4;
  const Frame frame = loraFrame(8);
  const uint64_t t_us = frame.airtime_us;
  const double t_s = t_us / 1e6;
  const double symbol_s = lora::symbolUs(8, BANDWIDTH_HZ) / 1e6;
  const uint32_t receiver = 10, weak = 9;
  struct Load {
    double lambda_t; // ΛT
    uint16_t clean;
  };
  for (Load load : {Load{0.25, 6}, Load{0.5, 6}, Load{1.0, 6}, Load{0.5, 5}}) {
    Discard out;
    std::vector<HeardAt> outcomes;
    OutcomeLog log(outcomes);
    LinkTable links;
    for (uint32_t id = 1; id <= strong; id++) links.set(id, receiver, LinkParams{-800, 100, 0.0});
    links.set(weak, receiver, LinkParams{-900, 100, 0.0});
    Medium medium(out, std::move(links), 1, poissonLimits());
    ReceptionModels models;
    models.capture_timing = true;
    models.clean_preamble_symbols = load.clean;
    medium.setModels(models);
    medium.setObserver(&log);
    std::mt19937_64 rng(41 + load.clean);
    const double rate = load.lambda_t / t_s / strong;
    auto gapUs = [&]() { return -std::log1p(-uniform(rng)) / rate * 1e6; };
    uint8_t b[MAX_MESSAGE_SIZE];

    const int probes = 20'000;
    const uint64_t spacing = 10 * t_us;
    std::vector<double> next(strong);
    for (double& n : next) n = double(START_US) + gapUs();
    uint64_t next_probe = START_US + spacing, next_hello = START_US;
    std::vector<uint32_t> probe_ids;
    while (probe_ids.size() < size_t(probes)) {
      size_t i = size_t(std::min_element(next.begin(), next.end()) - next.begin());
      const bool probe = double(next_probe) <= next[i];
      const uint64_t at = probe ? next_probe : uint64_t(std::llround(next[i]));
      for (; next_hello <= at; next_hello += HELLO_EVERY_US)
        for (uint32_t id : {1u, 2u, 3u, 4u, weak, receiver})
          medium.handleDatagram(next_hello, peerOf(id), true, b, encodeHello(b, id, ROLE_RADIO));
      const uint32_t sender = probe ? weak : uint32_t(i + 1);
      medium.handleDatagram(at, peerOf(sender), true, b, encodeTx(b, sender, frame));
      if (probe) {
        probe_ids.push_back(uint32_t(medium.stats().frames)); // frame ids count from 1, one per frame
        next_probe += spacing;
      } else {
        next[i] += gapUs();
      }
    }
    medium.advance(next_probe + spacing);

    // Outcomes at the receiver of the probes, by what decided them.
    enum { TAKEN, HELD, INTACT_, OTHER };
    double counts[4] = {};
    size_t k = 0;
    for (const HeardAt& o : outcomes) {
      while (k < probe_ids.size() && probe_ids[k] < o.frame_id) k++;
      if (k == probe_ids.size() || probe_ids[k] != o.frame_id || o.receiver_id != receiver) continue;
      counts[o.cause == CAUSE_TAKEN_BY_LATER      ? TAKEN
             : o.cause == CAUSE_LOCKED_ON_EARLIER ? HELD
             : o.heard == Heard::INTACT           ? INTACT_
                                                  : OTHER]++;
    }
    ASSERT_EQ(counts[TAKEN] + counts[HELD] + counts[INTACT_] + counts[OTHER], probes)
        << "every probe has one outcome at the receiver";
    const double lambda = load.lambda_t / t_s;
    const double window_s = (32 - load.clean) * symbol_s;
    const double free = 1.0 / (1.0 + load.lambda_t);
    const struct {
      int kind;
      double expected;
      const char* what;
    } shares[] = {
        {TAKEN, (1 - std::exp(-lambda * window_s)) * free, "taken by a later frame"},
        {HELD, load.lambda_t * free, "found the receiver held"},
        {INTACT_, std::exp(-2 * load.lambda_t), "intact"},
    };
    for (const auto& sh : shares) {
      double p = sh.expected, got = counts[sh.kind] / probes;
      EXPECT_NEAR(got, p, 4 * std::sqrt(p * (1 - p) / probes))
          << "ΛT " << load.lambda_t << ", " << load.clean << " clean symbols: " << sh.what << " " << got
          << ", closed form " << p << ", ratio " << got / p;
    }
  }
}
