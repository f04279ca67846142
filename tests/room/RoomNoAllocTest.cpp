// Once started, the room server takes nothing from the heap while it serves logins, posts, pushes,
// acknowledgements, requests, commands and the packet log, from the very first login of a fresh node
// on. Every allocation made inside the node's loop is counted; the test's own radio fake and clients
// are left out.

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <AllocationCounter.h>

#include "RoomHarness.h"

using namespace room_test;

namespace {

using CountScope = alloc_count::Counting;
using PauseScope = alloc_count::Paused;

// The node's radio: forwards to the simulated radio with counting paused, so that the fake's own
// bookkeeping of the air is not charged to the node.
class UncountedRadio : public mesh::Radio {
 public:
  sim::SimRadio* r = nullptr;
  void begin() override {
    PauseScope p;
    r->begin();
  }
  int recvRaw(uint8_t* bytes, int sz) override {
    PauseScope p;
    return r->recvRaw(bytes, sz);
  }
  uint32_t getEstAirtimeFor(int len) override {
    PauseScope p;
    return r->getEstAirtimeFor(len);
  }
  float packetScore(float snr, int len) override {
    PauseScope p;
    return r->packetScore(snr, len);
  }
  bool startSendRaw(const uint8_t* bytes, int len) override {
    PauseScope p;
    return r->startSendRaw(bytes, len);
  }
  bool isSendComplete() override {
    PauseScope p;
    return r->isSendComplete();
  }
  void onSendFinished() override {
    PauseScope p;
    r->onSendFinished();
  }
  void loop() override {
    PauseScope p;
    r->loop();
  }
  int getNoiseFloor() override {
    PauseScope p;
    return r->getNoiseFloor();
  }
  void triggerNoiseFloorCalibrate(int t) override {
    PauseScope p;
    r->triggerNoiseFloorCalibrate(t);
  }
  void setCADEnabled(bool e) override {
    PauseScope p;
    r->setCADEnabled(e);
  }
  void resetAGC() override {
    PauseScope p;
    r->resetAGC();
  }
  bool isInRecvMode() override {
    PauseScope p;
    return r->isInRecvMode();
  }
  int pollMillis() override {
    PauseScope p;
    return r->pollMillis();
  }
  bool isReceiving() override {
    PauseScope p;
    return r->isReceiving();
  }
  float getLastRSSI() override {
    PauseScope p;
    return r->getLastRSSI();
  }
  float getLastSNR() override {
    PauseScope p;
    return r->getLastSNR();
  }
};

// Runs the node on a thread of its own, one call at a time while the test thread waits. The crypto
// layer keeps its contexts per thread, so the clients' crypto on the test thread cannot prepare the
// node's: whatever the node has not prepared at start-up, its first session has to allocate.
class NodeThread {
 public:
  NodeThread() : _worker([this] { serve(); }) {}
  ~NodeThread() {
    {
      std::lock_guard<std::mutex> lock(_mu);
      _stop = true;
    }
    _cv.notify_all();
    _worker.join();
  }
  NodeThread(const NodeThread&) = delete;
  NodeThread& operator=(const NodeThread&) = delete;

  // Runs fn on the node's thread and returns once it has finished.
  void run(const std::function<void()>& fn) {
    std::unique_lock<std::mutex> lock(_mu);
    _job = &fn;
    _cv.notify_all();
    _cv.wait(lock, [this] { return _job == nullptr; });
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(_mu);
    for (;;) {
      _cv.wait(lock, [this] { return _stop || _job != nullptr; });
      if (_job == nullptr) return;
      (*_job)();
      _job = nullptr;
      _cv.notify_all();
    }
  }

  std::mutex _mu;
  std::condition_variable _cv;
  const std::function<void()>* _job = nullptr;
  bool _stop = false;
  std::thread _worker; // last: it starts once the members above exist
};

class RoomNoAllocTest : public sim::SimAirTest {
 protected:
  void SetUp() override {
    server = std::make_unique<RoomServer>(air, 0x5A, &proxy, false);
    proxy.r = &server->radio;
    air.addNode([this] { node.run(counted_pass); }, server->mesh, server->mesh.getPacketManager(), "room");
    node.run([this] { server->start(); });
    server->mesh.getNodePrefs()->multi_acks = 1;
    server->command("log start");
    for (uint8_t i = 0; i < 3; i++) {
      clients.push_back(std::make_unique<RoomClient>(air, uint8_t(0x10 + i), server->mesh.self_id));
      air.link(server->radio, clients.back()->radio);
    }
    clients[0]->ack_mode = AckMode::BARE_DIRECT;
    clients[1]->ack_mode = AckMode::PATH_RETURN;
    clients[2]->ack_mode = AckMode::BARE_FLOOD;
  }

  // One round of everything a room does.
  void round(uint32_t ts) {
    clients[0]->login(ts, "brassfen", 0, Send::FLOOD);
    clients[1]->login(ts, "corvo", 0, Send::DIRECT);
    clients[2]->login(ts, ts == 100 ? "corvo" : "", 0, Send::FLOOD); // known later: no password
    air.run(2000);
    for (auto& c : clients) c->sendText(ts + 1, TEXT_KIND_PLAIN, "a post of some length for the ring");
    air.run(1000);
    clients[0]->sendText(ts + 2, TEXT_KIND_COMMAND, "room.post from the administrator");
    clients[0]->sendText(ts + 3, TEXT_KIND_COMMAND, "clock");
    clients[1]->sendRequest(ts + 4, REQUEST_STATS, {});
    clients[1]->sendRequest(ts + 5, REQUEST_TELEMETRY, {0}, Send::FLOOD);
    clients[0]->sendRequest(ts + 6, REQUEST_ADMIN_LIST, {0, 0});
    clients[1]->sendRequest(ts + 7, REQUEST_SYNC, le32(0));
    air.run(30000);
  }

  NodeThread node;
  const std::function<void()> counted_pass = [this] {
    CountScope c;
    server->mesh.loop();
  };
  UncountedRadio proxy;
  std::unique_ptr<RoomServer> server;
  std::vector<std::unique_ptr<RoomClient>> clients;
};

TEST_F(RoomNoAllocTest, servingTakesNothingFromTheHeapFromTheFirstLogin) {
  // The fresh node's first session: its first login, first posts and pushes, first files, first
  // requests and remote commands.
  alloc_count::reset();
  round(100);
  EXPECT_EQ(alloc_count::count(), 0) << "allocated during the first session";
  size_t pushes = 0;
  for (auto& c : clients) pushes += c->pushedTexts().size();
  ASSERT_GT(pushes, 0u);

  alloc_count::reset();
  for (uint32_t i = 1; i <= 5; i++) round(100 + 100 * i);
  EXPECT_EQ(alloc_count::count(), 0) << "allocated during later sessions";

  // The rounds did what they say.
  size_t later = 0;
  for (auto& c : clients) later += c->pushedTexts().size();
  EXPECT_GE(later, pushes * 5);
  EXPECT_TRUE(server->files.exists("/s_contacts"));
  EXPECT_TRUE(server->files.exists("/packet_log"));
  EXPECT_GT(clients[1]->ofType(PKT_RESPONSE).size(), 10u);
}

TEST_F(RoomNoAllocTest, counterSeesHeapUseInsideTheLoop) {
  alloc_count::reset();
  {
    CountScope c;
    void* volatile p = malloc(16);
    free(p);
  }
  EXPECT_EQ(alloc_count::count(), 1);
}

} // namespace
