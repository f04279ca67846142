#pragma once
// The room server node: the mesh routing layer specialised into a room that clients log in to,
// post to and receive every post from, administered by commands from the console or the mesh.

#include <BuildInfo.h>
#include <Mesh.h>
#include <Print.h>
#include <helpers/CayenneLPP.h>
#include <helpers/ClientACL.h>
#include <helpers/CommandTable.h>
#include <helpers/CommonCLI.h>
#include <helpers/NodePrefs.h>
#include <helpers/PrefsStore.h>
#include <helpers/RegionLoader.h>
#include <helpers/RegionMap.h>
#include <helpers/SensorManager.h>
#include <helpers/SettingsTable.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/StaticPoolPacketManager.h>
#include <helpers/TransportKeyStore.h>
#include <helpers/portduino/PortduinoMeshFS.h>

#include <cstddef>
#include <cstdint>

#include <EventLog.h>
#include <ReplyRouter.h>
#include <RoomBans.h>
#include <RoomClients.h>
#include <RoomDelivery.h>
#include <RoomLogin.h>
#include <RoomPacketLog.h>
#include <RoomPosts.h>
#include <RoomReceipts.h>
#include <RoomRequests.h>

#include "NodeRadio.h"

// The firmware version is the project's, the same text the start-up banner shows.
#define FIRMWARE_VERSION VARNHOLT_FIRMWARE_VERSION
#define FIRMWARE_BUILD_DATE "14 Aug 2026"
#define FIRMWARE_ROLE "room_server"

constexpr int PACKET_POOL_SIZE = 32;
constexpr int REPLY_BUFFER_SIZE = int(CommonCLI::REPLY_SIZE); // a command's reply, terminator included

// The node's packet pool, in a base of its own: bases are built in order, so the pool exists before
// the routing layer that is handed it, and lives exactly as long as the node.
class RoomPacketPool {
 protected:
  RoomPacketPool() : _pool(PACKET_POOL_SIZE) {}

  StaticPoolPacketManager _pool;
};

// The node: the routing layer with the room's parts, which it owns and wires together. The parts
// hold the room's state (posts, clients, delivery, login, requests, the logs); the node keeps the
// settings, the regions and its own timers (adverts, temporary radio settings, uptime).
class MyMesh : private RoomPacketPool,
               public mesh::Mesh,
               public CommonCLICallbacks,
               private RoomRequests::Node {
 public:
  // Besides the dispatcher's radio, the node reaches the radio's settings and counters, the
  // sensors and the local console through the references given here.
  MyMesh(mesh::MainBoard& board, mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng,
         mesh::RTCClock& rtc, SimpleMeshTables& tables, NodeRadio& node_radio, SensorManager& sensors,
         Print& console);

  // Loads preferences, access list and regions from fs, applies the radio settings and starts the
  // advert timers. self_id must be set before.
  void begin(PortduinoMeshFS* fs);
  // One step: the dispatcher, then the push scheduler, adverts, temporary radio settings, the
  // deferred access-list save and uptime.
  void loop();

  // Every command line enters here: from the console (sender_timestamp 0) or from a logged-in
  // administrator. reply holds REPLY_BUFFER_SIZE bytes; empty means nothing to report.
  void handleCommand(uint32_t sender_timestamp, char* command, char* reply) override;

  // Posts by a logged-in client and by the server itself. False when the post could not be stored
  // as the room's settings say (with posts.persist on: "/posts" not written); the room is then as
  // before.
  bool addPost(ClientInfo* client, const char* postData) override;
  bool addSystemPost(const char* postData);
  int getUnsyncedCount(const ClientInfo* client);
  // True when the code completed a client's push.
  bool processAck(const uint8_t* data);

  // Floods pkt in the region of scope, or without transport codes when scope is all zero.
  void sendFloodScoped(const TransportKey& scope, mesh::Packet* pkt, uint32_t delay_millis,
                       uint8_t path_hash_size);
  mesh::Packet* createSelfAdvert();

  static bool saveFilter(const ClientInfo& client) { return RoomClients::saveFilter(client); }

  // The operator's event log; silent until given an output.
  EventLog& events() { return _events; }
  // The start event: the root, the Room ID, the radio settings, the station number and the medium
  // with the local address (both null: no medium, the radio reaches nobody). After begin().
  void logStart(const char* root, const char* station, const char* bind, const char* medium);

  NodePrefs* getNodePrefs() { return &_prefs; }
  ClientACL& getACL() { return _clients.acl(); }
  const PostRing& getPosts() const { return _posts.ring(); }
  RegionMap& getRegionMap() { return _region_map; }
  const TransportKey& getDefaultScope() const { return _router.defaultScope(); }
  uint64_t getUptimeMillis() const { return _uptime_millis; }
  bool isLogging() const { return _packet_log.isOn(); }
  const mesh::PacketManager* getPacketManager() const { return _mgr; }

  // CommonCLICallbacks
  bool savePrefs() override;
  bool saveRoomPrefs() override;
  const char* applyRoomPostSettings() override;
  const char* getFirmwareVer() override { return FIRMWARE_VERSION; }
  const char* getBuildDate() override { return FIRMWARE_BUILD_DATE; }
  const char* getRole() override { return FIRMWARE_ROLE; }
  bool formatFileSystem() override;
  void sendSelfAdvertisement(int delay_millis, bool flood) override;
  void updateAdvertTimer() override;
  void updateFloodAdvertTimer() override;
  void setLoggingOn(bool enable) override { _packet_log.setOn(enable); }
  void eraseLogFile() override;
  void dumpLogFile() override;
  void setTxPower(int8_t power_dbm) override;
  void formatNeighborsReply(char* reply, size_t max_len) override;
  void formatStatsReply(char* reply, size_t max_len) override;
  void formatRadioStatsReply(char* reply, size_t max_len) override;
  void formatPacketStatsReply(char* reply, size_t max_len) override;
  mesh::LocalIdentity& getSelfId() override { return self_id; }
  bool saveIdentity(const mesh::LocalIdentity& new_id) override;
  void clearStats() override;
  void applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr, int timeout_mins) override;
  void startRegionsLoad() override;
  bool saveRegions() override;
  void onDefaultRegionChanged(const RegionEntry* r) override;
  bool setRxBoostedGain(bool enable) override;

 protected:
  // Dispatcher
  mesh::DispatcherAction onRecvPacket(mesh::Packet* pkt) override;
  void logRxRaw(float snr, float rssi, const uint8_t raw[], int len) override;
  void logRx(mesh::Packet* pkt, int len, float score) override;
  void logTx(mesh::Packet* pkt, int len) override;
  void logTxFail(mesh::Packet* pkt, int len) override;
  const char* getLogDateTime() override;
  float getAirtimeBudgetFactor() override { return _prefs.airtime_factor; }
  int calcRxDelay(float score, uint32_t air_time) override;
  int getInterferenceThreshold() override { return _prefs.interference_threshold; }
  bool getCADEnabled() override { return _prefs.cad_enabled != 0; }
  int getAGCResetInterval() override { return int(_prefs.agc_reset_interval) * 4000; }

  // Notes the region of a packet that has just been received (the router keeps it).
  void classifyRegion(const mesh::Packet* pkt);

  // Mesh
  bool allowPacketForward(const mesh::Packet* packet) override;
  uint32_t getRetransmitDelay(const mesh::Packet* packet) override;
  uint32_t getDirectRetransmitDelay(const mesh::Packet* packet) override;
  uint8_t getExtraAckTransmitCount() override { return _prefs.multi_acks; }
  int searchPeersByHash(const uint8_t* hash) override;
  void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) override;
  void onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                      uint8_t* data, size_t len) override;
  bool onPeerPathRecv(mesh::Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                      uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override;
  void onAnonDataRecv(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender,
                      uint8_t* data, size_t len) override;
  void onAckRecv(mesh::Packet* packet, uint32_t ack_crc) override;

 private:
  bool storePost(const mesh::Identity& author, const char* postData);
  // RoomRequests::Node
  void fillStats(room::ServerStats& stats) override;

  // Command front end: the room's own commands, in matching order (CommandTable.h).
  static const CommandRow<MyMesh>* roomCommands(size_t& count);
  bool handleRoomCommand(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size);
  void handleSetPerm(CommandCall& call);
  void handleRoomPost(CommandCall& call);
  // The help lines of the room's and the interpreter's commands, in help order; how many.
  static int helpLines(const char** lines, int max_lines);
  // "help [N]" and "help settings [N]": page N (from 1) of the command families or of the settings,
  // "... next:M" naming the next page; on the local console without N, the whole list printed.
  void formatHelp(uint32_t sender_timestamp, const char* args, char* reply, size_t reply_size);
  // "clients [N]": one page of lines from entry N on, "... next:M" when more follow.
  void formatClients(const char* args, char* reply, size_t reply_size);
  // "posts [N]": the stored posts, newest first, with how many of their clients have each;
  // "receipts #N|TIMESTAMP [PAGE]": who has one of them and who not yet.
  void formatPosts(const char* args, char* reply, size_t reply_size);
  void formatReceipts(const char* args, char* reply, size_t reply_size);
  // "post.remove #N|TIMESTAMP": the post is no longer pushed, counted or kept.
  void handlePostRemove(CommandCall& call);
  // Moderation: "ban KEY_PREFIX" / "unban KEY_PREFIX", "bans [N]", "ban.export NAME", "ban.import NAME".
  void handleBan(CommandCall& call, bool add);
  void formatBans(const char* args, char* reply, size_t reply_size);
  void handleBanFile(CommandCall& call, bool import);
  // Removes the banned keys from the access list; how many entries went.
  int removeBanned();
  // Whether a received packet is a banned key's request to this room, to be dropped unread.
  bool dropBanned(const mesh::Packet* pkt);
  // A post's author for the operator: "room" or the key's first four bytes (EventLog::KEY_PREFIX_SIZE).
  void authorName(const PostInfo& post, char* out);
  void printAccessList();

  // Tells the operator (event log and console) of a damaged preferences file and of a missing admin
  // password.
  void reportPrefsLoad(const PrefsStore::Load& load);
  // What a setting's row says the node does with its value at start.
  void applyAtStart(StartEffect effect);

  // Own adverts still waiting in the send queue get the app data the settings give now, so a name
  // changed after an advert was queued goes out in it.
  void refreshQueuedAdverts();
  // After a save: tells the operator (event log) when a changed name is next advertised, and that the
  // zero-hop adverts stopped when a save turned the advert interval off.
  void noteAdvertChanges();
  // The time until the next advert of any kind and its kind; false when none is due.
  bool nextAdvertIn(unsigned long& millis, const char*& kind);

  // Timers of loop().
  void checkAdvertTimers();
  void checkTempRadio();
  void updateUptime();

  mesh::MainBoard& _board;
  NodeRadio& _node_radio;
  SensorManager& _sensors;
  Print& _console;
  SimpleMeshTables& _seen;
  EventLog _events;

  PortduinoMeshFS* _fs = nullptr;
  uint32_t _last_millis = 0;
  uint64_t _uptime_millis = 0;
  unsigned long _next_local_advert = 0;
  unsigned long _next_flood_advert = 0;
  unsigned long _queued_advert_due = 0; // when the last advert queued with a delay is sent
  bool _queued_advert_flood = false;
  // The name and zero-hop interval the operator was last told of (noteAdvertChanges).
  char _noted_name[sizeof(NodePrefs::node_name)] = {};
  uint8_t _noted_advert_interval = 0;
  NodePrefs _prefs;
  PrefsStore _prefs_store{_prefs}; // its files, for the start and the interpreter's saves
  TransportKeyStore _key_store;
  RegionMap _region_map;
  RegionMap _temp_map;
  RegionLoader _region_loader;
  unsigned long _set_radio_at = 0;
  unsigned long _revert_radio_at = 0;
  float _pending_freq = 0;
  float _pending_bw = 0;
  uint8_t _pending_sf = 0;
  uint8_t _pending_cr = 0;

  // The room's parts, each built on those before it.
  RoomPosts _posts;
  RoomPacketLog _packet_log;
  ReplyRouter _router;
  RoomBans _bans;
  RoomClients _clients;
  RoomDelivery _delivery;
  RoomReceipts _receipts;
  RoomLogin _login;
  RoomRequests _requests;
  CommonCLI _cli;
};
