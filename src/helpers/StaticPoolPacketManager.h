#pragma once
// The node's fixed packet pool: every packet is allocated once, at construction, and circulates
// between the free list, the outbound queue, the inbound queue and whoever holds it.

#include <Dispatcher.h>

// A fixed-capacity table of packets, each with a priority and a 32-bit time from which it may be
// taken. Entries stay contiguous in insertion order.
class PacketQueue {
 public:
  explicit PacketQueue(int capacity);
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // False when full; nothing changes then.
  bool add(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for);
  // The due entry with the lowest priority number, removed; ties go to the oldest. Null if none.
  mesh::Packet* get(uint32_t now);
  mesh::Packet* removeByIdx(int i);
  mesh::Packet* itemAt(int i) const { return _table[i]; }
  int count() const { return _num; }
  // Entries due at now; now = 0xFFFFFFFF counts all.
  int countBefore(uint32_t now) const;
  // Earliest scheduled time among the entries (only those not yet due at now, unless include_due).
  bool earliestAfter(uint32_t now, bool include_due, uint32_t& at) const;

 private:
  mesh::Packet** _table;
  uint8_t* _pri_table;
  uint32_t* _schedule_table;
  int _size;
  int _num;
};

class StaticPoolPacketManager : public mesh::PacketManager {
 public:
  explicit StaticPoolPacketManager(int pool_size);
  ~StaticPoolPacketManager() override;

  mesh::Packet* allocNew() override;
  void free(mesh::Packet* packet) override;
  void queueOutbound(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) override;
  mesh::Packet* getNextOutbound(uint32_t now) override;
  int getOutboundCount(uint32_t now) const override;
  int getOutboundTotal() const override;
  int getFreeCount() const override;
  mesh::Packet* getOutboundByIdx(int i) override;
  mesh::Packet* removeOutboundByIdx(int i) override;
  void queueInbound(mesh::Packet* packet, uint32_t scheduled_for) override;
  mesh::Packet* getNextInbound(uint32_t now) override;
  bool getNextOutboundAfter(uint32_t now, uint32_t& at) const override;
  bool getNextInboundAt(uint32_t& at) const override;

 private:
  PacketQueue unused, send_queue, rx_queue;
  mesh::Packet* _packets;
};
