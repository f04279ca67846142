#pragma once
// What the room server needs of its radio beyond what the dispatcher drives: settings applied on
// command and the packet counters of the statistics.

#include <cstdint>

class NodeRadio {
 public:
  virtual ~NodeRadio() = default;
  virtual void setParams(float freq, float bw, uint8_t sf, uint8_t cr) = 0;
  virtual void setTxPower(int8_t dbm) = 0;
  // True when the radio took the setting.
  virtual bool setRxBoostedGainMode(bool enable) = 0;
  virtual uint32_t getPacketsRecv() = 0;
  virtual uint32_t getPacketsSent() = 0;
  virtual uint32_t getPacketsRecvErrors() = 0;
  virtual void resetStats() = 0;
};

// A NodeRadio over a radio wrapper that offers these operations under the same names.
template <class Wrapper> class WrapperNodeRadio : public NodeRadio {
 public:
  explicit WrapperNodeRadio(Wrapper& wrapper) : _wrapper(wrapper) {}
  void setParams(float freq, float bw, uint8_t sf, uint8_t cr) override {
    _wrapper.setParams(freq, bw, sf, cr);
  }
  void setTxPower(int8_t dbm) override { _wrapper.setTxPower(dbm); }
  bool setRxBoostedGainMode(bool enable) override { return _wrapper.setRxBoostedGainMode(enable); }
  uint32_t getPacketsRecv() override { return _wrapper.getPacketsRecv(); }
  uint32_t getPacketsSent() override { return _wrapper.getPacketsSent(); }
  uint32_t getPacketsRecvErrors() override { return _wrapper.getPacketsRecvErrors(); }
  void resetStats() override { _wrapper.resetStats(); }

 private:
  Wrapper& _wrapper;
};
