#pragma once
// The packet engine: the radio as the engine sees it, the packet pool interface, the seen-packet
// table interface, and the dispatcher that schedules reception and transmission.

#include <cstdint>

#include <Packet.h>
#include <Varnholt.h>

namespace mesh {

// The radio, as driven by the dispatcher.
class Radio {
 public:
  virtual ~Radio() = default;
  // Called once from Dispatcher::begin(); afterwards the radio is receiving.
  virtual void begin() {}
  // Copies up to sz bytes of a frame received since the last call and returns its length, else 0.
  virtual int recvRaw(uint8_t* bytes, int sz) = 0;
  // Estimated time on air in ms of a frame of len_bytes with the current settings.
  virtual uint32_t getEstAirtimeFor(int len_bytes) = 0;
  // Reception quality of a frame, 0 (worst) to 1.
  virtual float packetScore(float snr, int packet_len) = 0;
  // Starts transmitting; false when the radio refuses.
  virtual bool startSendRaw(const uint8_t* bytes, int len) = 0;
  // True once the transmission started last has ended.
  virtual bool isSendComplete() = 0;
  // After completion or give-up: back to receiving.
  virtual void onSendFinished() = 0;
  // Housekeeping at the start of every dispatcher pass.
  virtual void loop() {}
  virtual int getNoiseFloor() { return 0; }
  virtual void triggerNoiseFloorCalibrate(int /*threshold*/) {}
  virtual void setCADEnabled(bool /*enable*/) {}
  virtual void resetAGC() {}
  virtual bool isInRecvMode() = 0;
  // Milliseconds until the radio wants the loop to run again; negative for no wish.
  virtual int pollMillis() { return -1; }
  // True while a frame is on the air: transmission is held back.
  virtual bool isReceiving() { return false; }
  virtual float getLastRSSI() { return 0.0f; }
  virtual float getLastSNR() { return 0.0f; }
};

// The fixed packet pool and its two time-scheduled queues. Times are the millisecond clock cut to
// 32 bits and compare wrap-safe.
class PacketManager {
 public:
  virtual ~PacketManager() = default;
  // A free packet, or null when the pool is empty.
  virtual Packet* allocNew() = 0;
  virtual void free(Packet* packet) = 0;
  // Lower priority numbers are more urgent.
  virtual void queueOutbound(Packet* packet, uint8_t priority, uint32_t scheduled_for) = 0;
  // Removes and returns the most urgent outbound packet due at now, or null.
  virtual Packet* getNextOutbound(uint32_t now) = 0;
  // Outbound packets due at now; now = 0xFFFFFFFF counts all.
  virtual int getOutboundCount(uint32_t now) const = 0;
  virtual int getOutboundTotal() const = 0;
  virtual int getFreeCount() const = 0;
  virtual Packet* getOutboundByIdx(int i) = 0;
  virtual Packet* removeOutboundByIdx(int i) = 0;
  virtual void queueInbound(Packet* packet, uint32_t scheduled_for) = 0;
  virtual Packet* getNextInbound(uint32_t now) = 0;
  // Earliest time of an outbound packet not yet due at now.
  virtual bool getNextOutboundAfter(uint32_t /*now*/, uint32_t& /*at*/) const { return false; }
  // Earliest time of any inbound packet, due or not.
  virtual bool getNextInboundAt(uint32_t& /*at*/) const { return false; }
};

// The table of recently handled packets, by packet hash.
class MeshTables {
 public:
  virtual ~MeshTables() = default;
  // True when the packet's hash is recorded (and counts a duplicate).
  virtual bool wasSeen(const Packet* packet) = 0;
  virtual void markSeen(const Packet* packet) = 0;
  virtual void clear(const Packet* packet) = 0;
};

// The answer of onRecvPacket: release, kept by the callee, or retransmit with a priority and delay.
typedef uint32_t DispatcherAction;

#define ACTION_RELEASE (0)
#define ACTION_MANUAL_HOLD (1)
#define ACTION_RETRANSMIT(pri) (((uint32_t)(pri) + 1) << 24)
// The delay is an argument, not a macro operand: callers pass a hook call (which may draw a random
// number), and it must be called once, capped once, and kept out of the priority byte.
inline DispatcherAction ACTION_RETRANSMIT_DELAYED(uint32_t pri, uint32_t delay_millis) {
  return ACTION_RETRANSMIT(pri) | (delay_millis > 0xFFFFFFu ? 0xFFFFFFu : delay_millis);
}

// Error flags, OR-ed together in the dispatcher's error word.
#define ERR_POOL_EMPTY 1
#define ERR_CHANNEL_BUSY 2
#define ERR_RX_STALLED 4

// Owns the radio: receives frames into pooled packets, delays weak floods, hands packets to
// onRecvPacket, and transmits the queue under an airtime budget with listen-before-talk. It is also
// the keeper of the node's next due time, which bounds the main loop's sleep.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;

  void begin();
  void loop();

  Packet* obtainNewPacket();
  void releasePacket(Packet* packet);
  // Queues the packet, or releases it when its path length byte or payload length is invalid.
  void sendPacket(Packet* packet, uint8_t priority, uint32_t delay_millis = 0);

  // Receive-side parser of a frame of len bytes; false for anything malformed.
  static bool tryParsePacket(Packet* pkt, const uint8_t* raw, int len);

  unsigned long getTotalAirTime() const { return total_air_time; }
  unsigned long getReceiveAirTime() const { return rx_air_time; }
  uint32_t getNumSentFlood() const { return n_sent_flood; }
  uint32_t getNumSentDirect() const { return n_sent_direct; }
  uint32_t getNumRecvFlood() const { return n_recv_flood; }
  uint32_t getNumRecvDirect() const { return n_recv_direct; }
  uint16_t getErrFlags() const { return _err_flags; }
  void resetStats();

  // The due-time contract: every timed decision goes through these so the loop can sleep until the
  // next one. futureMillis and a false millisHasNowPassed note the time they deal with.
  bool millisHasNowPassed(unsigned long timestamp);
  unsigned long futureMillis(int millis_from_now);
  void noteDue(unsigned long at);
  unsigned long millisUntilDue(unsigned long max_millis);

 protected:
  Dispatcher(Radio& radio, MillisecondClock& ms, PacketManager& mgr);

  virtual DispatcherAction onRecvPacket(Packet* pkt) = 0;
  virtual void logRxRaw(float /*snr*/, float /*rssi*/, const uint8_t /*raw*/[], int /*len*/) {}
  virtual void logRx(Packet* /*packet*/, int /*len*/, float /*score*/) {}
  virtual void logTx(Packet* /*packet*/, int /*len*/) {}
  virtual void logTxFail(Packet* /*packet*/, int /*len*/) {}
  virtual const char* getLogDateTime() { return ""; }
  virtual float getAirtimeBudgetFactor() { return 1.0f; }
  virtual int calcRxDelay(float score, uint32_t air_time);
  virtual uint32_t getCADFailRetryDelay() { return 200; }
  virtual uint32_t getCADFailMaxDuration() { return 4000; }
  virtual int getInterferenceThreshold() { return 0; }
  virtual bool getCADEnabled() { return false; }
  virtual int getAGCResetInterval() { return 0; }
  virtual unsigned long getDutyCycleWindowMs() { return 3600000; }

  Packet* outbound;
  unsigned long outbound_expiry, outbound_start;
  unsigned long total_air_time, rx_air_time;
  unsigned long next_tx_time;
  unsigned long cad_busy_start;
  unsigned long radio_nonrx_start;
  unsigned long next_floor_calib_time, next_agc_reset_time;
  bool prev_isrecv_mode;
  uint32_t n_sent_flood, n_sent_direct;
  uint32_t n_recv_flood, n_recv_direct;
  unsigned long tx_budget_ms;
  unsigned long last_budget_update;
  unsigned long duty_cycle_window_ms;
  unsigned long due_at;
  bool due_set;
  PacketManager* _mgr;
  Radio* _radio;
  MillisecondClock* _ms;
  uint16_t _err_flags;

 private:
  void processRecvPacket(Packet* pkt);
  void checkRecv();
  void checkSend();
  void finishOutbound();
  void updateTxBudget();
  float dutyCycle();
  // The 32-bit queue time restored to the full clock value nearest to now.
  unsigned long restoreQueueTime(uint32_t at) const;
  int outboundLogLength(const Packet* pkt) const;
};

} // namespace mesh
