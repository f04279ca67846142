#pragma once
// Messages from logged-in clients: posts and command lines (texts), requests for statistics,
// telemetry, the administrator list, the sync state and the receipts of the client's own posts, and returned
// paths. Each is checked against the client's last timestamp; posts are acknowledged, requests answered along
// the client's route or flooded in the request's scope.

#include <Mesh.h>
#include <ReplyRouter.h>
#include <RoomClients.h>
#include <RoomDelivery.h>
#include <RoomPosts.h>
#include <RoomReceipts.h>
#include <helpers/CayenneLPP.h>
#include <helpers/NodePrefs.h>
#include <helpers/RoomProtocol.h>
#include <helpers/SensorManager.h>

#include <cstddef>
#include <cstdint>

class RoomRequests {
 public:
  // What the requests need of the node that owns them.
  class Node {
   public:
    virtual ~Node() = default;
    // Stores a client's post; false when it could not be stored (the room is then as before).
    virtual bool addPost(ClientInfo* client, const char* text) = 0;
    // Runs an administrator's command line; reply holds the node's reply buffer.
    virtual void handleCommand(uint32_t sender_timestamp, char* command, char* reply) = 0;
    // The statistics a stats request answers with.
    virtual void fillStats(room::ServerStats& stats) = 0;
  };

  RoomRequests(mesh::Mesh& mesh, Node& node, ReplyRouter& router, RoomClients& clients, RoomPosts& posts,
               RoomDelivery& delivery, RoomReceipts& receipts, const NodePrefs& prefs, mesh::MainBoard& board,
               SensorManager& sensors)
      : _mesh(mesh), _node(node), _router(router), _clients(clients), _posts(posts), _delivery(delivery),
        _receipts(receipts), _prefs(prefs), _board(board), _sensors(sensors) {}

  // A text or a request from a client; data holds len bytes and one more, where a text's terminator goes.
  void onData(mesh::Packet* packet, uint8_t type, ClientInfo* client, const uint8_t* secret, uint8_t* data,
              size_t len);
  // A path the client returned, possibly with an acknowledgement in it.
  void onPath(ClientInfo* client, uint8_t* path, uint8_t path_len, uint8_t extra_type, uint8_t* extra,
              uint8_t extra_len);

 private:
  void onText(mesh::Packet* packet, ClientInfo* client, uint8_t* data, size_t len);
  void onRequest(mesh::Packet* packet, ClientInfo* client, const uint8_t* secret, uint8_t* data, size_t len);
  void sendPostAck(mesh::Packet* packet, const ClientInfo& client, uint32_t ack_crc);
  // Tells the client alone that its post was not stored.
  void sendRefusal(mesh::Packet* packet, const ClientInfo& client, const char* text);
  void sendCommandReply(mesh::Packet* packet, const ReplyTarget& target, uint32_t sender_timestamp,
                        uint32_t now, const char* text);
  // data: the request from its timestamp on.
  int handleRequest(ClientInfo* client, uint32_t sender_timestamp, const uint8_t* data, size_t len);
  int fillTelemetry(const ClientInfo* client, uint8_t mask_byte, uint8_t* dest);
  int fillAdminList(uint8_t* dest, int pos);

  mesh::Mesh& _mesh;
  Node& _node;
  ReplyRouter& _router;
  RoomClients& _clients;
  RoomPosts& _posts;
  RoomDelivery& _delivery;
  RoomReceipts& _receipts;
  const NodePrefs& _prefs;
  mesh::MainBoard& _board;
  SensorManager& _sensors;
  uint8_t _reply_data[MAX_PACKET_PAYLOAD] = {};
  CayenneLPP _telemetry{LPP_MAX_SIZE};
};
