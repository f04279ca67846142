#pragma once
// Client login: an anonymous request carrying the client's timestamp, its sync point and a password.
// The password gives the role (administrator, guest, or read-only when the room allows it); a known
// client may come back without one. A login that is refused changes nothing and gets no answer.

#include <EventLog.h>
#include <Mesh.h>
#include <ReplyRouter.h>
#include <RoomClients.h>
#include <RoomDelivery.h>
#include <RoomPosts.h>
#include <helpers/NodePrefs.h>
#include <helpers/RoomProtocol.h>

#include <cstddef>
#include <cstdint>

#include "LoginBackoff.h"

class RoomLogin {
 public:
  // ms is the node's millisecond clock, which times the wait after wrong passwords.
  RoomLogin(mesh::Mesh& mesh, mesh::MillisecondClock& ms, ReplyRouter& router, RoomClients& clients,
            RoomPosts& posts, RoomDelivery& delivery, const NodePrefs& prefs, EventLog& events)
      : _mesh(mesh), _ms(ms), _router(router), _clients(clients), _posts(posts), _delivery(delivery),
        _prefs(prefs), _events(events) {}

  // An anonymous request from sender, opened with secret: data holds len bytes and one more, where
  // the password's terminator goes.
  void onRequest(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender, uint8_t* data,
                 size_t len);

 private:
  // The role the password gives, minding the wait after wrong passwords; false (logged) for none.
  bool roleFor(const mesh::Identity& sender, const char* password, const char* who, uint8_t& role);
  // A login with a password: the client's entry, made or updated, or null when refused (nothing
  // changed then). who is the key prefix the log names the client by.
  ClientInfo* admit(const mesh::Identity& sender, const uint8_t* secret, const room::LoginRequest& request,
                    const char* who);
  // The login's answer, along the client's route or flooded back along the request's path.
  void respond(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender, ClientInfo& client);

  mesh::Mesh& _mesh;
  mesh::MillisecondClock& _ms;
  ReplyRouter& _router;
  RoomClients& _clients;
  RoomPosts& _posts;
  RoomDelivery& _delivery;
  const NodePrefs& _prefs;
  EventLog& _events;
  uint8_t _reply[room::LOGIN_RESPONSE_SIZE] = {};
  LoginBackoff _backoff;
};
