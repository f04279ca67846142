#pragma once
// The room: a ring of the most recent posts. Once full, each new post replaces the oldest.

#include <Identity.h>
#include <helpers/RoomProtocol.h>

#include <cstdint>

constexpr int MAX_UNSYNCED_POSTS = 32;
constexpr int MAX_POST_TEXT_LEN = int(room::MAX_POST_TEXT);
constexpr uint32_t POST_SYNC_DELAY_SECS = 6; // a post waits this long before it is pushed

struct PostInfo {
  mesh::Identity author;
  uint32_t post_timestamp = 0; // 0 marks an empty slot
  char text[MAX_POST_TEXT_LEN + 2] = {};
};

class PostRing {
 public:
  // Stores the first MAX_POST_TEXT_LEN characters of text under the given (unique) timestamp.
  const PostInfo& store(const mesh::Identity& author, const char* text, uint32_t timestamp);

  // Oldest post the client has not seen (newer than sync_since, not its own) that is at least
  // POST_SYNC_DELAY_SECS old at now, or null. Posts older than `oldest` have expired and are skipped.
  const PostInfo* nextUnseen(const mesh::Identity& client, uint32_t sync_since, uint32_t now,
                             uint32_t oldest = 0) const;
  // Posts the client has not seen, young ones included, expired ones not.
  int countUnseen(const mesh::Identity& client, uint32_t sync_since, uint32_t oldest = 0) const;

  // Adds other's posts to these: of the union (a post both hold counted once) the newest
  // MAX_UNSYNCED_POSTS stay, oldest first in the ring.
  void merge(const PostRing& other);

  // Takes back the post stored last, putting back the post it had overwritten (a copy of at(nextIndex())
  // made before that store).
  void undoStore(const PostInfo& overwritten);

  // The slot of the post with this timestamp, or -1.
  int find(uint32_t timestamp) const;
  // Empties a slot: its post is no longer handed out, counted or kept.
  void clear(int idx) { _posts[idx] = PostInfo(); }
  // Puts a post back into the slot it was cleared from.
  void restore(int idx, const PostInfo& post) { _posts[idx] = post; }

  // The largest timestamp in the ring; 0 when it is empty.
  uint32_t newestTimestamp() const;

  int nextIndex() const { return _next_post_idx; }
  const PostInfo& at(int idx) const { return _posts[idx]; }

 private:
  PostInfo _posts[MAX_UNSYNCED_POSTS];
  int _next_post_idx = 0; // slot written next; the oldest post once the ring is full
};
