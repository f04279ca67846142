#pragma once
// Receipts: for each stored post, which of the room's clients have acknowledged it and which not
// yet. Nothing is kept for them: a client has a post once its sync point has reached the post's
// timestamp, which the room moves on each acknowledged push (and a login or sync request sets).
// The clients of a post are those in the access list other than its author.

#include <RoomClients.h>
#include <RoomPosts.h>
#include <helpers/RoomProtocol.h>

#include <cstddef>
#include <cstdint>

class RoomReceipts {
 public:
  RoomReceipts(RoomClients& clients, RoomPosts& posts) : _clients(clients), _posts(posts) {}

  static bool has(const ClientInfo& client, const PostInfo& post) {
    return client.extra.room.sync_since >= post.post_timestamp;
  }
  // Not being pushed to now: suspended after missed pushes, or not heard since the room started.
  static bool held(const ClientInfo& client);

  // The stored posts that are still handed out, newest first: the index-th (from 0), or the one of
  // this timestamp; null when there is none.
  const PostInfo* byIndex(int index);
  const PostInfo* byTimestamp(uint32_t timestamp);
  // "#N" (an index) or a timestamp, as the operator writes it; null when it names no stored post.
  const PostInfo* find(const char* which);
  // How many stored posts there are.
  int count();

  // Of the post's clients, how many have it (have) and how many there are (of).
  void tally(const PostInfo& post, int& have, int& of);

  // The answer to a receipts request from requester: its own posts, newest first (those older than
  // request.before when that is set), at most request.max_posts of them (0: as many as fit), after
  // the echo. The length, at most capacity; 0 when not even the client list fits.
  size_t answer(const ClientInfo& requester, const room::ReceiptsRequest& request, uint32_t echo,
                uint8_t* out, size_t capacity);

 private:
  RoomClients& _clients;
  RoomPosts& _posts;
};
