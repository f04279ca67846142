/*
 * Works out who has which post by comparing a client's sync point with the post's timestamp at the
 * time of asking. Post lookups go through byIndex, which walks the ring backwards from the latest
 * stored post and skips empty and expired slots, so positions shift as posts arrive or expire.
 * answer builds a client list and a post list, tied together by the client's position in the bit
 * mask.
 */
#include "RoomReceipts.h"

#include <cstdlib>
#include <cstring>

using namespace room;

bool RoomReceipts::held(const ClientInfo& client) {
  return client.extra.room.push_failures > MAX_PUSH_FAILURES || client.last_activity == 0;
}

const PostInfo* RoomReceipts::byIndex(int index) {
  if (index < 0) return nullptr;
  const PostRing& ring = _posts.ring();
  uint32_t oldest = _posts.oldestLive();
  for (int i = 1; i <= MAX_UNSYNCED_POSTS; i++) {
    // Adding the size keeps the index from going negative: with the next slot at 0, i = 1 gives
    // slot 31 and i = 32 gives slot 0.
    const PostInfo& p = ring.at((ring.nextIndex() - i + MAX_UNSYNCED_POSTS) % MAX_UNSYNCED_POSTS);
    if (p.post_timestamp == 0 || p.post_timestamp < oldest) continue;
    if (index-- == 0) return &p;
  }
  return nullptr;
}

const PostInfo* RoomReceipts::byTimestamp(uint32_t timestamp) {
  for (int i = 0;; i++) {
    const PostInfo* p = byIndex(i);
    if (p == nullptr || p->post_timestamp == timestamp) return p;
  }
}

const PostInfo* RoomReceipts::find(const char* which) {
  while (*which == ' ') which++;
  bool by_index = *which == '#';
  if (by_index) which++;
  // strtoul would itself accept a sign or leading space, so a digit is demanded first and "-1" is
  // refused here.
  if (*which < '0' || *which > '9') return nullptr;
  char* end = nullptr;
  unsigned long v = strtoul(which, &end, 10);
  while (*end == ' ') end++;
  if (*end != 0 || v > UINT32_MAX) return nullptr;
  if (by_index) return v < unsigned(MAX_UNSYNCED_POSTS) ? byIndex(int(v)) : nullptr;
  return v == 0 ? nullptr : byTimestamp(uint32_t(v));
}

int RoomReceipts::count() {
  int n = 0;
  while (byIndex(n) != nullptr) n++;
  return n;
}

void RoomReceipts::tally(const PostInfo& post, int& have, int& of) {
  have = of = 0;
  for (int i = 0; i < _clients.count(); i++) {
    const ClientInfo& c = *_clients.acl().getClientByIdx(i);
    if (c.id.matches(post.author)) continue;
    of++;
    if (has(c, post)) have++;
  }
}

size_t RoomReceipts::answer(const ClientInfo& requester, const ReceiptsRequest& request, uint32_t echo,
                            uint8_t* out, size_t capacity) {
  // The access list holds at most MAX_CLIENTS, the requester among them.
  static_assert(MAX_CLIENTS - 1 <= MAX_RECEIPT_CLIENTS, "a response lists every other client");
  ReceiptClient clients[MAX_RECEIPT_CLIENTS];
  const ClientInfo* listed[MAX_RECEIPT_CLIENTS];
  int n_clients = 0;
  for (int i = 0; i < _clients.count() && n_clients < MAX_RECEIPT_CLIENTS; i++) {
    const ClientInfo& c = *_clients.acl().getClientByIdx(i);
    if (c.id.matches(requester.id)) continue;
    memcpy(clients[n_clients].key_prefix, c.id.pub_key, RECEIPT_KEY_PREFIX);
    clients[n_clients].held = held(c);
    // listed and clients grow in step, so index k means the same client in both, and bit k of a
    // post's mask stands for it.
    listed[n_clients++] = &c;
  }
  ReceiptPost posts[MAX_RECEIPT_POSTS];
  int n_posts = 0;
  bool older_left = false;
  int limit =
      request.max_posts == 0 || request.max_posts > MAX_RECEIPT_POSTS ? MAX_RECEIPT_POSTS : request.max_posts;
  for (int i = 0;; i++) {
    const PostInfo* p = byIndex(i);
    if (p == nullptr) break;
    if (!p->author.matches(requester.id)) continue;
    if (request.before != 0 && p->post_timestamp >= request.before) continue;
    // Only a further matching post sets the flag: with a limit of 2, two own posts leave it false
    // and a third makes it true.
    if (n_posts == limit) {
      older_left = true;
      break;
    }
    ReceiptPost& r = posts[n_posts++];
    r.timestamp = p->post_timestamp;
    r.text = p->text;
    for (int k = 0; k < n_clients; k++)
      if (has(*listed[k], *p)) r.have |= 1u << k;
  }
  return buildReceipts(out, capacity, echo, clients, n_clients, posts, n_posts, older_left);
}
