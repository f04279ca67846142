#pragma once
// What happens on the air, told as it happens: every frame a station puts on the air and what each
// receiver made of it. The medium tells it where it feeds its monitors; a capture file listens here.

#include "EtherWire.h"
#include "medium/DutyCycle.h"
#include "medium/ReceptionModels.h"

#include <cstdint>

namespace ether {

// A receiver's outcome for one frame.
enum class Heard : uint8_t {
  INTACT,              // demodulated and delivered whole
  COLLIDED,            // delivered corrupted: another frame overlapped it on the same channel
  MISSED_TRANSMITTING, // the receiver was transmitting, so heard nothing
  BELOW_FLOOR,         // linked, but too weak to demodulate at this spreading factor
  LOST,                // capture timing: the receiver held another frame, or a later one took it
};

struct AirReception {
  AirReception() = default;
  AirReception(uint32_t receiver, Heard h, int16_t rssi, int16_t snr, Verdict v = {})
      : receiver_id(receiver), heard(h), rssi_x10(rssi), snr_x10(snr), why(v) {}
  uint32_t receiver_id = 0;
  Heard heard = Heard::INTACT;
  int16_t rssi_x10 = 0; // dBm x 10
  int16_t snr_x10 = 0;  // dB x 10
  Verdict why;          // with a reception model on, what decided a failed reception
};

class AirObserver {
 public:
  virtual ~AirObserver() = default;
  // A frame went on the air at `time_us` (the medium's clock).
  virtual void sent(uint64_t time_us, uint32_t frame_id, uint32_t sender_id, const Frame& frame) = 0;
  // One receiver's outcome for a frame, at the time the medium decided it.
  virtual void received(uint64_t time_us, uint32_t frame_id, uint32_t sender_id, const AirReception& r,
                        const Frame& frame) = 0;
  // With duty-cycle reporting on: what a frame brought its sender's use of its band to (`end_us` is
  // the frame's end), told just before sent() for that frame.
  virtual void dutyCycle(uint64_t /*end_us*/, uint32_t /*frame_id*/, uint32_t /*sender_id*/,
                         const DutyUse& /*use*/) {}
};

} // namespace ether
