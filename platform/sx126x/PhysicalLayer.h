#pragma once
// The generic face of a packet radio: what a radio wrapper needs without knowing the chip.

#include <cstddef>
#include <cstdint>

class PhysicalLayer {
 public:
  virtual ~PhysicalLayer() = default;

  virtual int16_t standby() = 0;
  // Sleep keeping the configuration.
  virtual int16_t sleep() = 0;
  // Continuous reception with the chip's default interrupts.
  virtual int16_t startReceive() = 0;
  virtual int16_t startTransmit(const uint8_t* data, size_t len, uint8_t addr = 0) = 0;
  // Clears the transmission's interrupt and returns to standby.
  virtual int16_t finishTransmit() = 0;
  // Copies up to len bytes of the received frame (all of it when len is 0). RADIOLIB_ERR_CRC_MISMATCH
  // when the frame arrived damaged.
  virtual int16_t readData(uint8_t* data, size_t len) = 0;
  // Length of the last received frame; update asks the chip again.
  virtual size_t getPacketLength(bool update = true) = 0;
  virtual int16_t setPreambleLength(size_t len) = 0;
  virtual int16_t setOutputPower(int8_t power) = 0;
  // Time on air of a frame of len payload bytes at the present settings, in microseconds.
  virtual uint32_t getTimeOnAir(size_t len) = 0;
  // Channel activity detection: RADIOLIB_CHANNEL_FREE, RADIOLIB_LORA_DETECTED or an error.
  virtual int16_t scanChannel() = 0;
  // Of the last received frame, in dBm and dB.
  virtual float getRSSI() = 0;
  virtual float getSNR() = 0;
  // Runs func on each rising edge of the chip's interrupt line.
  virtual void setPacketReceivedAction(void (*func)(void)) = 0;

  // A random number from the radio, 0 <= result < max (0 when max is not positive).
  int32_t random(int32_t max);

 protected:
  virtual void randomBytes(uint8_t* out, size_t len) = 0;
};
