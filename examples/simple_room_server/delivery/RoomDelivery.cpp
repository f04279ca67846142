/*
 * Pushes stored posts to clients and tracks their acknowledgements, driven by a single timer,
 * _next_push. When it is due, loop() runs the scheduler, which first gives up overdue pushes and
 * then offers one client its next unseen post. A push leaves its expected code in pending_ack, and
 * processAck() matches incoming codes against it and moves the client's sync_since forward. As
 * sync_since moves here only on an acknowledgement, a push given up leaves its post still due. A
 * client has at most one push outstanding.
 */
#include "RoomDelivery.h"

#include <Utils.h>
#include <helpers/RoomProtocol.h>

#include <cstring>

namespace {

constexpr uint32_t PUSH_AFTER_POST_MILLIS = 2000;
constexpr uint32_t PUSH_AFTER_LOGIN_MILLIS = 2000;
constexpr uint32_t PUSH_INTERVAL_AFTER_PUSH = 1200;
constexpr uint32_t PUSH_INTERVAL_IDLE = 150;
constexpr uint32_t PUSH_INTERVAL_AFTER_ACK = 150; // push.pace ack: the wait once a push is acknowledged
constexpr uint32_t FLOOD_ACK_TIMEOUT = 12000;
constexpr uint32_t DIRECT_ACK_TIMEOUT_BASE = 6000;
constexpr uint32_t DIRECT_ACK_TIMEOUT_PER_HOP = 2000;

} // namespace

void RoomDelivery::loop() {
  // The scheduler relies on the count being above 0: it takes an index modulo the number of
  // clients.
  if (_mesh.millisHasNowPassed(_next_push) && _clients.count() > 0) runScheduler();
}

void RoomDelivery::postStored() {
  _next_push = _mesh.futureMillis(PUSH_AFTER_POST_MILLIS);
}

void RoomDelivery::clientArrived() {
  _next_push = _mesh.futureMillis(PUSH_AFTER_LOGIN_MILLIS);
}

void RoomDelivery::runScheduler() {
  int n = _clients.acl().getNumClients();
  for (int i = 0; i < n; i++) {
    RoomClientState& room = _clients.acl().getClientByIdx(i)->extra.room;
    // A nonzero pending_ack marks a push in flight. Clearing it frees the client for a retry, and
    // an acknowledgement that arrives after this no longer matches.
    if (room.pending_ack && _mesh.millisHasNowPassed(room.ack_timeout)) {
      room.push_failures++;
      room.pending_ack = 0;
      char who[EventLog::KEY_PREFIX_SIZE];
      EventLog::keyPrefix(who, _clients.acl().getClientByIdx(i)->id.pub_key);
      _events.log(EventLog::EVENTS, "push to %s given up: no ack (failure %u in a row)", who,
                  unsigned(room.push_failures));
      // Equality, not "greater than", logs the suspension once, at the third failure.
      if (room.push_failures == MAX_PUSH_FAILURES + 1)
        _events.log(EventLog::EVENTS, "client %s suspended: no more pushes until it is heard again", who);
    }
  }

  // The list may have shrunk since the last run, leaving the index past its end.
  if (_next_client_idx >= n) _next_client_idx = 0;
  ClientInfo* client = _clients.acl().getClientByIdx(_next_client_idx);
  bool pushed = false;
  // Skips a client that still owes an acknowledgement, has no recorded activity or is suspended.
  // The turn passes on regardless, so one silent client does not hold up the others.
  if (client->extra.room.pending_ack == 0 && client->last_activity != 0 &&
      client->extra.room.push_failures <= MAX_PUSH_FAILURES) {
    const PostInfo* post = _posts.nextUnseen(client->id, client->extra.room.sync_since);
    if (post != nullptr) pushed = pushPostToClient(client, *post);
  }
  _next_client_idx = (_next_client_idx + 1) % n;
  _next_push = _mesh.futureMillis(pushed ? PUSH_INTERVAL_AFTER_PUSH : PUSH_INTERVAL_IDLE);
}

uint8_t RoomDelivery::drawPushAttempt(RoomClientState& room, uint32_t post_timestamp) {
  // The attempt number is all that tells a retry from the push before: the same number gives the
  // very same packet, which the client and every relay drop as already seen. A retry therefore
  // takes a number not yet sent for this post, and once all four have gone, any but the latest.
  uint8_t sent = room.push_post_timestamp == post_timestamp ? room.push_attempts_sent : 0;
  // Keeping only the latest number's bit leaves three free, so free_count is never 0 and the
  // modulo below is valid.
  if (sent == 0x0F) sent = uint8_t(1u << room.push_attempt);
  int free_count = 0;
  for (int a = 0; a < 4; a++) free_count += (sent >> a & 1) ? 0 : 1;

  uint8_t draw;
  _mesh.getRNG()->random(&draw, 1);
  int pick = draw % free_count; // a first push: draw & 3
  uint8_t attempt = 0;
  for (; attempt < 4; attempt++) {
    // Walks the unsent numbers until pick runs out. With sent = 0101 in binary, 1 and 3 are free;
    // a draw of 7 gives pick 1, which passes over 1 and stops at 3, and the mask becomes 1101.
    if (sent >> attempt & 1) continue;
    if (pick-- == 0) break;
  }
  room.push_attempts_sent = uint8_t(sent | 1u << attempt);
  room.push_attempt = attempt;
  return attempt;
}

bool RoomDelivery::pushPostToClient(ClientInfo* client, const PostInfo& post) {
  RoomClientState& room = client->extra.room;
  // Copied before drawPushAttempt() changes the attempt fields, so that a failed packet creation
  // can undo the draw.
  const RoomClientState before = room;
  uint8_t attempt = drawPushAttempt(room, post.post_timestamp);
  uint8_t* d = _data;
  size_t len = room::buildPush(d, post.post_timestamp, attempt, post.author.pub_key, post.text);

  room.pending_ack = room::ackCode(d, len, client->id.pub_key);
  room.push_post_timestamp = post.post_timestamp;

  mesh::Packet* pkt = _mesh.createDatagram(PKT_TEXT, client->id, client->shared_secret, d, len);
  if (pkt == nullptr) {
    room = before; // nothing went out: as if never tried
    room.pending_ack = 0;
    return false;
  }
  if (client->out_path_len == OUT_PATH_UNKNOWN) {
    _router.floodScoped(_router.defaultScope(), pkt, 0, _prefs.path_hash_mode + 1);
    room.ack_timeout = _mesh.futureMillis(FLOOD_ACK_TIMEOUT);
  } else {
    _mesh.sendDirect(pkt, client->out_path, client->out_path_len, 0);
    int hops = client->out_path_len & PATH_COUNT_MASK;
    // The path length byte holds more than the hop count, hence the mask. Four hops give 6000 + 4
    // * 2000 = 14000 ms.
    room.ack_timeout = _mesh.futureMillis(int(DIRECT_ACK_TIMEOUT_BASE + DIRECT_ACK_TIMEOUT_PER_HOP * hops));
  }
  _num_post_pushes++;
  if (_events.enabled(EventLog::DEBUG)) {
    char who[EventLog::KEY_PREFIX_SIZE];
    EventLog::keyPrefix(who, client->id.pub_key);
    _events.log(EventLog::DEBUG, "push of post %u to %s, attempt %u, %s", unsigned(post.post_timestamp), who,
                unsigned(attempt), client->out_path_len == OUT_PATH_UNKNOWN ? "flood" : "direct");
  }
  return true;
}

bool RoomDelivery::processAck(const uint8_t* data) {
  for (int i = 0; i < _clients.acl().getNumClients(); i++) {
    RoomClientState& room = _clients.acl().getClientByIdx(i)->extra.room;
    if (room.pending_ack != 0 && memcmp(&room.pending_ack, data, 4) == 0) {
      ClientInfo& client = *_clients.acl().getClientByIdx(i);
      room.pending_ack = 0;
      _clients.clearPushFailures(client);
      // Moves the sync point to the acknowledged post, so the next search starts after it.
      room.sync_since = room.push_post_timestamp;
      room.last_ack = _mesh.getRTCClock()->getCurrentTime();
      if (_prefs.push_pace == PUSH_PACE_ACK) {
        // Paced by acks, the next push need not wait out the timer set when this one went out.
        unsigned long soon = _mesh.futureMillis(int(PUSH_INTERVAL_AFTER_ACK));
        // Only ever brings the push forward, and the signed difference holds across a clock wrap.
        // After a push at 10000 ms the timer stands at 11200; an acknowledgement at 10400 moves it
        // to 10550, while one at 11100 would give 11250 and changes nothing.
        if (long(_next_push - soon) > 0) _next_push = soon;
      }
      if (_events.enabled(EventLog::DEBUG)) {
        char who[EventLog::KEY_PREFIX_SIZE];
        EventLog::keyPrefix(who, client.id.pub_key);
        _events.log(EventLog::DEBUG, "ack from %s for post %u", who, unsigned(room.sync_since));
      }
      return true;
    }
  }
  return false;
}
