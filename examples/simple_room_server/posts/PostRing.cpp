/*
 * Keeps posts in a fixed circular array, with _next_post_idx as the place of the next write.
 * Walking from that index and wrapping round visits the posts in the order they were stored, with
 * empty slots passed over wherever they lie. An empty slot's timestamp of 0 is never greater than
 * a sync point, so the unseen queries need no separate check for it.
 */
#include "PostRing.h"

#include <helpers/TxtDataHelpers.h>

#include <cstring>

const PostInfo& PostRing::store(const mesh::Identity& author, const char* text, uint32_t timestamp) {
  PostInfo& p = _posts[_next_post_idx];
  p.author = author;
  StrHelper::strncpy(p.text, text, MAX_POST_TEXT_LEN + 1);
  p.post_timestamp = timestamp;
  _next_post_idx = (_next_post_idx + 1) % MAX_UNSYNCED_POSTS;
  return p;
}

void PostRing::merge(const PostRing& other) {
  // Every post of both rings, by timestamp (insertion sort: at most 64).
  const PostInfo* all[2 * MAX_UNSYNCED_POSTS];
  int n = 0;
  const PostRing* rings[2] = {this, &other};
  for (const PostRing* ring : rings) {
    for (const PostInfo& p : ring->_posts) {
      if (p.post_timestamp == 0) continue;
      int i = n++;
      // The strict comparison leaves equal timestamps in the order met, this ring's post before
      // other's.
      for (; i > 0 && all[i - 1]->post_timestamp > p.post_timestamp; i--) all[i] = all[i - 1];
      all[i] = &p;
    }
  }
  PostRing merged;
  int kept = 0;
  const PostInfo* chosen[MAX_UNSYNCED_POSTS];
  for (int i = n - 1; i >= 0 && kept < MAX_UNSYNCED_POSTS; i--) { // newest first
    const PostInfo* p = all[i];
    bool seen = kept > 0 && chosen[kept - 1]->post_timestamp == p->post_timestamp &&
                chosen[kept - 1]->author.matches(p->author) && strcmp(chosen[kept - 1]->text, p->text) == 0;
    if (!seen) chosen[kept++] = p;
  }
  // chosen runs newest first, so it is stored backwards: 3 kept posts land in slots 0 to 2 and the
  // next write goes to 3.
  for (int i = kept - 1; i >= 0; i--)
    merged.store(chosen[i]->author, chosen[i]->text, chosen[i]->post_timestamp);
  *this = merged;
}

void PostRing::undoStore(const PostInfo& overwritten) {
  // Adding the size first keeps the step back from going negative: 0 becomes 31.
  _next_post_idx = (_next_post_idx + MAX_UNSYNCED_POSTS - 1) % MAX_UNSYNCED_POSTS;
  _posts[_next_post_idx] = overwritten;
}

const PostInfo* PostRing::nextUnseen(const mesh::Identity& client, uint32_t sync_since, uint32_t now,
                                     uint32_t oldest) const {
  for (int i = 0; i < MAX_UNSYNCED_POSTS; i++) {
    const PostInfo& p = _posts[(_next_post_idx + i) % MAX_UNSYNCED_POSTS];
    // Summed in 64 bits, as timestamp plus delay could wrap in 32 and make a post look old enough.
    bool old_enough = uint64_t(now) >= uint64_t(p.post_timestamp) + POST_SYNC_DELAY_SECS;
    bool live = p.post_timestamp >= oldest;
    if (old_enough && live && p.post_timestamp > sync_since && !p.author.matches(client)) return &p;
  }
  return nullptr;
}

int PostRing::countUnseen(const mesh::Identity& client, uint32_t sync_since, uint32_t oldest) const {
  int n = 0;
  for (const PostInfo& p : _posts) {
    if (p.post_timestamp > sync_since && p.post_timestamp >= oldest && !p.author.matches(client)) n++;
  }
  return n;
}

int PostRing::find(uint32_t timestamp) const {
  // 0 is turned away because it would match an empty slot.
  for (int i = 0; timestamp != 0 && i < MAX_UNSYNCED_POSTS; i++)
    if (_posts[i].post_timestamp == timestamp) return i;
  return -1;
}

uint32_t PostRing::newestTimestamp() const {
  uint32_t newest = 0;
  for (const PostInfo& p : _posts) {
    if (p.post_timestamp > newest) newest = p.post_timestamp;
  }
  return newest;
}
