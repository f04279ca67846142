#pragma once
// The room's posts: the ring of the most recent ones, the age after which a post is no longer
// handed out (posts.maxage), and the file that keeps them across restarts (posts.persist, "/posts").

#include <EventLog.h>
#include <FS.h>
#include <Identity.h>
#include <Varnholt.h>
#include <helpers/NodePrefs.h>

#include <cstdint>

#include "PostRing.h"

class RoomPosts {
 public:
  RoomPosts(const NodePrefs& prefs, mesh::RTCClock& clock, EventLog& events)
      : _prefs(prefs), _clock(clock), _events(events) {}

  // At start: removes an interrupted save's leftover and, with posts.persist on, reads "/posts".
  void begin(fs::FS* fs);

  // Stores a post by author under a new unique timestamp, and rewrites the file when posts are kept;
  // by_room marks the room's own posts in the event log. False when a kept room could not write the
  // file: the ring is then as it was.
  bool store(const mesh::Identity& author, bool by_room, const char* text);

  // Removes the post with this timestamp: it is no longer pushed or counted, and leaves "/posts"
  // when posts are kept. NOT_FOUND, or SAVE_FAILED when a kept room could not write the file (the
  // post then stays).
  enum class Removal { REMOVED, NOT_FOUND, SAVE_FAILED };
  Removal remove(uint32_t timestamp);

  // The timestamp of the oldest post still live now; 0 when posts never expire.
  uint32_t oldestLive();
  // Posts the client has not seen (newer than since, not its own, live).
  int countUnseen(const mesh::Identity& client, uint32_t since);
  // The oldest post the client has not seen that is old enough to push now, or null.
  const PostInfo* nextUnseen(const mesh::Identity& client, uint32_t since);

  // posts.persist or posts.maxage changed: the file follows (written, or removed when posts are no
  // longer kept). The file's name when that failed, else null.
  const char* applySettings();

  const PostRing& ring() const { return _ring; }
  uint16_t numPosted() const { return _num_posted; }

 private:
  void load();
  // Reads "/posts" into the ring, joining the posts it holds already.
  void readKept();
  bool save();

  const NodePrefs& _prefs;
  mesh::RTCClock& _clock;
  EventLog& _events;
  fs::FS* _fs = nullptr;
  PostRing _ring;
  bool _file_read = false; // "/posts" has been read into the ring since persistence went on
  uint16_t _num_posted = 0;
};
