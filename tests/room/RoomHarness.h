#pragma once
// A room server and its clients on the simulated air. The server is the real node with fakes for
// its board, radio settings and console; each client is a plain mesh node that says what the room
// protocol's builders make (login, posts, requests, acknowledgements), chooses per message how it
// goes out, and records every frame it received.

#include <FS.h>
#include <Mesh.h>
#include <SimAir.h>
#include <Utils.h>
#include <helpers/SensorManager.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/portduino/PortduinoMeshFS.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <TempFs.h>
#include <helpers/RoomProtocol.h>

#include "MyMesh.h"

namespace room_test {

using namespace room;

// A key pair whose public key begins with hash_byte.
mesh::LocalIdentity identityWithHash(uint8_t hash_byte, uint64_t seed = 0);

// Wall-clock seconds that run with the simulated milliseconds.
class FollowingRTC : public mesh::RTCClock {
 public:
  FollowingRTC(mesh::MillisecondClock& ms, uint32_t base) : _ms(ms), _base(base) {}
  uint32_t getCurrentTime() override {
    return uint32_t(int64_t(_base) + int64_t(_ms.getMillis() / 1000) + _offset);
  }
  void setCurrentTime(uint32_t t) override {
    _offset = int64_t(t) - int64_t(_base) - int64_t(_ms.getMillis() / 1000);
  }

 private:
  mesh::MillisecondClock& _ms;
  uint32_t _base;
  int64_t _offset = 0;
};

class FakeBoard : public mesh::MainBoard {
 public:
  uint16_t getBattMilliVolts() override { return 4200; }
  float getMCUTemperature() override { return temperature; }
  const char* getManufacturerName() const override { return "test board"; }
  void reboot() override { reboots++; }
  void idle(uint32_t) override {}
  uint8_t getStartupReason() const override { return 0; }
  bool setLoRaFemLnaEnabled(bool on) override {
    lna = on;
    return true;
  }
  bool setLoRaFemPaGainEnabled(bool on) override {
    pa = on;
    return true;
  }
  bool setAdcMultiplier(float m) override {
    adc = m;
    return true;
  }

  float temperature = NAN;
  int reboots = 0;
  bool lna = false, pa = true;
  float adc = -1;
};

class FakeNodeRadio : public NodeRadio {
 public:
  struct Params {
    float freq, bw;
    uint8_t sf, cr;
  };
  void setParams(float freq, float bw, uint8_t sf, uint8_t cr) override {
    params.push_back({freq, bw, sf, cr});
  }
  void setTxPower(int8_t dbm) override { tx_power = dbm; }
  bool setRxBoostedGainMode(bool enable) override {
    boosted = enable;
    return true;
  }
  uint32_t getPacketsRecv() override { return recv; }
  uint32_t getPacketsSent() override { return sent; }
  uint32_t getPacketsRecvErrors() override { return errors; }
  void resetStats() override { recv = sent = errors = 0; }

  std::vector<Params> params;
  int tx_power = 0;
  bool boosted = false;
  uint32_t recv = 11, sent = 12, errors = 13;
};

constexpr uint32_t WALL_CLOCK_START = 1780000000u;

// The node with its tuning hooks opened for the tests.
class ProbeMesh : public MyMesh {
 public:
  using MyMesh::allowPacketForward;
  using MyMesh::calcRxDelay;
  using MyMesh::classifyRegion;
  using MyMesh::getAGCResetInterval;
  using MyMesh::getAirtimeBudgetFactor;
  using MyMesh::getCADEnabled;
  using MyMesh::getDirectRetransmitDelay;
  using MyMesh::getExtraAckTransmitCount;
  using MyMesh::getInterferenceThreshold;
  using MyMesh::getRetransmitDelay;
  using MyMesh::MyMesh;
};

// The node's file system, which can be made to fail every write as a full disk does.
class FillableFs : public PortduinoMeshFS {
 public:
  using PortduinoMeshFS::open;
  File open(const char* path, const char* mode, unsigned perms) override {
    if (full && mode[0] != 'r') return File();
    return PortduinoMeshFS::open(path, mode, perms);
  }
  bool full = false;
};

// The room server node under test, with its files in a temporary directory.
class RoomServer {
 public:
  // The node uses `via` as its radio when given (a wrapper around `radio`), and is driven by the
  // air unless drive is false (the test then registers it itself).
  explicit RoomServer(sim::SimAir& air, uint8_t hash_byte = 0x5A, mesh::Radio* via = nullptr,
                      bool drive = true);

  // Writes files before start, if the test wants any; then begin().
  void start();
  // A console command; returns the reply.
  std::string command(const char* line, uint32_t sender_timestamp = 0);

  sim::SimRadio& radio;
  FakeBoard board;
  FakeNodeRadio node_radio;
  SensorManager sensors;
  StringPrint console;
  sim::SimRNG rng;
  FollowingRTC rtc;
  SimpleMeshTables tables;
  TempFs files;
  FillableFs fs;
  ProbeMesh mesh;
};

// A frame-level record of something a client received.
struct Received {
  uint8_t type;              // PKT_RESPONSE, PKT_TEXT, PKT_ACK or PKT_MULTIPART
  bool via_path;             // carried inside a returned path
  uint8_t route;             // route type of the packet it came in
  std::vector<uint8_t> data; // opened data (zero padding included), or the ack payload
  unsigned long at;
};

enum class Send { FLOOD, DIRECT };
enum class AckMode { NONE, BARE_FLOOD, BARE_DIRECT, PATH_RETURN };

class RoomClient : public sim::NodeParts, public mesh::Mesh {
 public:
  RoomClient(sim::SimAir& air, uint8_t hash_byte, const mesh::Identity& server, const char* name = "client");

  sim::SimRadio& radio;
  mesh::Identity server;
  uint8_t secret[SHARED_SECRET_SIZE];
  // How pushed posts are acknowledged.
  AckMode ack_mode = AckMode::BARE_DIRECT;

  // Each builds, seals and sends one message; the timestamp is the client's own.
  void login(uint32_t timestamp, const char* password, uint32_t sync_since = 0, Send how = Send::FLOOD);
  void sendText(uint32_t timestamp, uint8_t kind, const char* text, Send how = Send::DIRECT,
                uint8_t attempt = 0);
  void sendRequest(uint32_t timestamp, uint8_t code, const std::vector<uint8_t>& body,
                   Send how = Send::DIRECT);
  void sendBareAck(const uint8_t* code, Send how = Send::DIRECT);
  // A request flooded in the region of key.
  void sendRequestScoped(uint32_t timestamp, uint8_t code, const TransportKey& key);
  // A returned path carrying an acknowledgement: tells the server the route (empty: neighbours).
  void sendPathWithAck(const uint8_t* code);

  // The code a pushed post's data asks for.
  std::vector<uint8_t> ackFor(const std::vector<uint8_t>& push) const;
  // Pushed posts received so far, as their texts.
  std::vector<std::string> pushedTexts() const;
  std::vector<const Received*> ofType(uint8_t type) const;

  std::vector<Received> received;

 protected:
  int searchPeersByHash(const uint8_t* hash) override { return hash[0] == server.pub_key[0] ? 1 : 0; }
  void getPeerSharedSecret(uint8_t* dest, int) override { memcpy(dest, secret, SHARED_SECRET_SIZE); }
  void onPeerDataRecv(mesh::Packet* pkt, uint8_t type, int, const uint8_t*, uint8_t* data,
                      size_t len) override;
  bool onPeerPathRecv(mesh::Packet* pkt, int, const uint8_t*, uint8_t* path, uint8_t path_len,
                      uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override;
  void onAckRecv(mesh::Packet* pkt, uint32_t ack_crc) override;

 private:
  void send(mesh::Packet* pkt, Send how);
};

// The fixture: a server on the air, started, and a way to add linked clients.
class RoomTest : public sim::SimAirTest {
 protected:
  void SetUp() override;
  RoomClient& addClient(uint8_t hash_byte, float snr = 8.0f);
  // A client that logged in with this password and whose login response has arrived.
  RoomClient& loggedIn(uint8_t hash_byte, const char* password, uint32_t timestamp = 100,
                       uint32_t sync_since = 0);
  uint32_t now() { return server->rtc.getCurrentTime(); }
  // The data of the last response c received, or null.
  const std::vector<uint8_t>* lastResponse(const RoomClient& c) {
    auto r = c.ofType(PKT_RESPONSE);
    return r.empty() ? nullptr : &r.back()->data;
  }
  // The server's access-list entry of c, or null.
  ClientInfo* entryOf(const RoomClient& c) {
    return server->mesh.getACL().getClient(c.self_id.pub_key, PUB_KEY_SIZE);
  }

  std::unique_ptr<RoomServer> server;
  std::vector<std::unique_ptr<RoomClient>> clients;
  // Called before the server starts, to change preferences or write files.
  std::function<void(RoomServer&)> before_start;
};

// The 4 little-endian bytes of v, as a request body.
std::vector<uint8_t> le32(uint32_t v);

} // namespace room_test
