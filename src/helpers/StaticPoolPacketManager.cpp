/*
 * Moves packet pointers between three queues of equal capacity: free, outbound and inbound. A
 * packet leaves the free queue through allocNew, may wait in a send or receive queue until its
 * time comes, and returns through free. The queues hold pointers only; the packets belong to the
 * array made by the manager, which deletes them all at once wherever they are.
 */
#include "StaticPoolPacketManager.h"

namespace {

bool isDue(uint32_t scheduled_for, uint32_t now) {
  // The signed difference keeps the order right when the 32-bit clock wraps: with now =
  // 0xFFFFFFFE, a time of 5 is 7 ahead and so not due. Times must lie less than 2^31 apart.
  return static_cast<int32_t>(scheduled_for - now) <= 0;
}

} // namespace

PacketQueue::PacketQueue(int capacity)
    : _table(new mesh::Packet*[capacity]), _pri_table(new uint8_t[capacity]),
      _schedule_table(new uint32_t[capacity]), _size(capacity), _num(0) {}

PacketQueue::~PacketQueue() {
  delete[] _table;
  delete[] _pri_table;
  delete[] _schedule_table;
}

bool PacketQueue::add(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) {
  if (_num >= _size) return false;
  _table[_num] = packet;
  _pri_table[_num] = priority;
  _schedule_table[_num] = scheduled_for;
  _num++;
  return true;
}

int PacketQueue::countBefore(uint32_t now) const {
  // Taken as a real time, this value would miss entries: a time of 10 would count as 11 ahead.
  if (now == 0xFFFFFFFFu) return _num;
  int n = 0;
  for (int i = 0; i < _num; i++) {
    if (isDue(_schedule_table[i], now)) n++;
  }
  return n;
}

mesh::Packet* PacketQueue::get(uint32_t now) {
  uint8_t best_pri = 0xFF;
  int best = -1;
  for (int i = 0; i < _num; i++) {
    // The strict comparison lets the earlier entry win a tie: of due priorities 2, 1, 1 the middle
    // one is taken.
    if (isDue(_schedule_table[i], now) && _pri_table[i] < best_pri) {
      best_pri = _pri_table[i];
      best = i;
    }
  }
  return best < 0 ? nullptr : removeByIdx(best);
}

mesh::Packet* PacketQueue::removeByIdx(int i) {
  if (i < 0 || i >= _num) return nullptr;
  mesh::Packet* item = _table[i];
  // The three arrays share one index, so they shift together; closing the gap this way keeps
  // insertion order, on which the tie rule in get depends.
  for (int j = i + 1; j < _num; j++) {
    _table[j - 1] = _table[j];
    _pri_table[j - 1] = _pri_table[j];
    _schedule_table[j - 1] = _schedule_table[j];
  }
  _num--;
  return item;
}

bool PacketQueue::earliestAfter(uint32_t now, bool include_due, uint32_t& at) const {
  bool found = false;
  for (int i = 0; i < _num; i++) {
    uint32_t t = _schedule_table[i];
    if (!include_due && isDue(t, now)) continue;
    // Compared by signed difference, as in isDue: 0xFFFFFFF0 comes 32 before 0x10. With no
    // matching entry, at is left unwritten.
    if (!found || static_cast<int32_t>(t - at) < 0) at = t;
    found = true;
  }
  return found;
}

StaticPoolPacketManager::StaticPoolPacketManager(int pool_size)
    : unused(pool_size), send_queue(pool_size), rx_queue(pool_size), _packets(new mesh::Packet[pool_size]) {
  for (int i = 0; i < pool_size; i++) unused.add(&_packets[i], 0, 0);
}

StaticPoolPacketManager::~StaticPoolPacketManager() {
  delete[] _packets;
}

mesh::Packet* StaticPoolPacketManager::allocNew() {
  // Takes the packet that has been free longest, or returns nullptr when the pool is used up.
  return unused.removeByIdx(0);
}

void StaticPoolPacketManager::free(mesh::Packet* packet) {
  unused.add(packet, 0, 0);
}

void StaticPoolPacketManager::queueOutbound(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) {
  // The queue takes the packet over in either case: if it is full, the packet goes back to the
  // pool and the caller is not told.
  if (!send_queue.add(packet, priority, scheduled_for)) free(packet);
}

mesh::Packet* StaticPoolPacketManager::getNextOutbound(uint32_t now) {
  return send_queue.get(now);
}

int StaticPoolPacketManager::getOutboundCount(uint32_t now) const {
  return send_queue.countBefore(now);
}

int StaticPoolPacketManager::getOutboundTotal() const {
  return send_queue.count();
}

int StaticPoolPacketManager::getFreeCount() const {
  return unused.count();
}

mesh::Packet* StaticPoolPacketManager::getOutboundByIdx(int i) {
  // The packet stays queued; i must be below getOutboundTotal().
  return send_queue.itemAt(i);
}

mesh::Packet* StaticPoolPacketManager::removeOutboundByIdx(int i) {
  return send_queue.removeByIdx(i);
}

void StaticPoolPacketManager::queueInbound(mesh::Packet* packet, uint32_t scheduled_for) {
  if (!rx_queue.add(packet, 0, scheduled_for)) free(packet);
}

mesh::Packet* StaticPoolPacketManager::getNextInbound(uint32_t now) {
  return rx_queue.get(now);
}

bool StaticPoolPacketManager::getNextOutboundAfter(uint32_t now, uint32_t& at) const {
  return send_queue.earliestAfter(now, false, at);
}

bool StaticPoolPacketManager::getNextInboundAt(uint32_t& at) const {
  // With include_due set the time argument is not used, so 0 is only a filler.
  return rx_queue.earliestAfter(0, true, at);
}
