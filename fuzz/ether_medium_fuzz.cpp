// Ether datagrams into the medium: any sequence of datagrams, from a handful of addresses (some on
// the server's own host), at any times, now and then word that an address no longer listens, and with
// the reception models the first byte picks. The medium never sends a message it could not decode
// itself (nor a model's message with the models off), keeps to its registration limits, and once long
// silent holds no frame and no station.

#include "EtherWire.h"
#include "medium/Medium.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

namespace {

class CheckingOutbox : public ether::Outbox {
 public:
  bool models = false;
  void send(const ether::Peer&, const uint8_t* data, size_t len) override {
    ether::Header h;
    if (len > ether::MAX_MESSAGE_SIZE || !ether::decodeHeader(data, len, h)) abort();
    bool ok = true;
    switch (h.type) {
    case ether::MSG_WELCOME: {
      uint64_t t;
      ok = ether::decodeWelcome(data, len, t);
      break;
    }
    case ether::MSG_RX_START: {
      ether::RxStart m;
      ok = ether::decodeRxStart(data, len, m);
      break;
    }
    case ether::MSG_RX_END: {
      ether::RxEnd m;
      ok = ether::decodeRxEnd(data, len, m);
      break;
    }
    case ether::MSG_TAP_TX: {
      ether::TapTx m;
      ok = ether::decodeTapTx(data, len, m);
      break;
    }
    case ether::MSG_TAP_RX: {
      ether::TapRx m;
      ok = ether::decodeTapRx(data, len, m);
      break;
    }
    case ether::MSG_TAP_CAUSE: {
      ether::TapCause m;
      ok = models && ether::decodeTapCause(data, len, m);
      break;
    }
    case ether::MSG_DUTY: {
      ether::DutyReport m;
      ok = models && ether::decodeDuty(data, len, m);
      break;
    }
    default:
      ok = false; // the server sends nothing else
    }
    if (!ok) abort();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ether::MediumLimits limits;
  limits.ids_per_address = 3;
  limits.ids_per_host = 5;
  limits.stations = 8;
  CheckingOutbox out;
  ether::Medium medium(out, ether::LinkTable::fullMesh(), 1, limits);
  FuzzedDataProvider in(data, size);
  const uint8_t pick = in.ConsumeIntegral<uint8_t>();
  ether::ReceptionModels models;
  models.capture_timing = pick & 1;
  models.clean_preamble_symbols = uint16_t((pick >> 4) * 3);
  models.interference = (pick & 6) == 2   ? ether::Interference::CROCE
                        : (pick & 6) == 4 ? ether::Interference::GOURSAUD
                                          : ether::Interference::ORTHOGONAL;
  models.duty_cycle = (pick & 8) != 0;
  medium.setModels(models);
  out.models = models.any();
  uint64_t now = 1'000'000;
  while (in.remaining_bytes() > 0) {
    const uint8_t from = in.ConsumeIntegral<uint8_t>();
    now += in.ConsumeIntegralInRange<uint32_t>(0, 3'000'000);
    const size_t len = in.ConsumeIntegralInRange<size_t>(0, ether::MAX_MESSAGE_SIZE + 2);
    std::vector<uint8_t> datagram = in.ConsumeBytes<uint8_t>(len);
    // Eight addresses: four ports on loopback, four on another host.
    const ether::Peer peer{(from & 4) ? 0x0A000001u : 0x7F000001u, uint16_t(40000 + (from & 7))};
    if ((from & 0xF8) == 0xF8)
      medium.handleUnreachable(now, peer);
    else
      medium.handleDatagram(now, peer, (from & 4) == 0, datagram.data(), datagram.size());
    if (medium.stationCount() > limits.stations) abort();
  }
  // Past the longest airtime a TX can claim and past every station's silence: nothing is kept.
  medium.advance(now + (uint64_t(1) << 33));
  if (medium.framesInFlight() != 0 || medium.stationCount() != 0 || medium.nextDueUs() != ether::NEVER)
    abort();
  return 0;
}
