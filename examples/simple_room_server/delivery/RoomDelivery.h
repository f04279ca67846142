#pragma once
// The room's delivery: every logged-in client gets each post it has not seen, one at a time, oldest
// first, and acknowledges it. The scheduler serves the clients in turn and paces the pushes
// (push.pace: a fixed wait after each push, or a short one after its acknowledgement); three missed
// acknowledgements in a row suspend pushes to a client.

#include <EventLog.h>
#include <Mesh.h>
#include <ReplyRouter.h>
#include <RoomClients.h>
#include <RoomPosts.h>
#include <helpers/NodePrefs.h>

#include <cstdint>

class RoomDelivery {
 public:
  RoomDelivery(mesh::Mesh& mesh, ReplyRouter& router, RoomClients& clients, RoomPosts& posts,
               const NodePrefs& prefs, EventLog& events)
      : _mesh(mesh), _router(router), _clients(clients), _posts(posts), _prefs(prefs), _events(events) {}

  // One step of the node's loop: runs the scheduler when it is due.
  void loop();
  // A post was stored: the scheduler runs once it may be pushed.
  void postStored();
  // A client logged in: the scheduler runs soon.
  void clientArrived();
  // True when the code completed a client's push.
  bool processAck(const uint8_t* data);

  uint16_t numPushes() const { return _num_post_pushes; }

 private:
  void runScheduler();
  bool pushPostToClient(ClientInfo* client, const PostInfo& post);
  uint8_t drawPushAttempt(RoomClientState& room, uint32_t post_timestamp);

  mesh::Mesh& _mesh;
  ReplyRouter& _router;
  RoomClients& _clients;
  RoomPosts& _posts;
  const NodePrefs& _prefs;
  EventLog& _events;
  unsigned long _next_push = 0;
  int _next_client_idx = 0;
  uint16_t _num_post_pushes = 0;
  uint8_t _data[MAX_PACKET_PAYLOAD] = {};
};
