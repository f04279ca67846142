#include "RoomPosts.h"

#include <helpers/AtomicFileWriter.h>

#include <cstring>

#include "PostFile.h"

void RoomPosts::begin(fs::FS* fs) {
  _fs = fs;
  load();
}

bool RoomPosts::store(const mesh::Identity& author, bool by_room, const char* text) {
  char who[EventLog::KEY_PREFIX_SIZE];
  EventLog::keyPrefix(who, author.pub_key);
  const char* whose = by_room ? " (the room)" : "";
  unsigned len = unsigned(strnlen(text, MAX_POST_TEXT_LEN));
  const PostInfo overwritten = _ring.at(_ring.nextIndex());
  _ring.store(author, text, _clock.getCurrentTimeUnique());
  // A kept room stores a post only once it is on disk: else the ring is put back as it was.
  if (_prefs.posts_persist && !save()) {
    _ring.undoStore(overwritten);
    _events.log(EventLog::EVENTS, "post from %s%s not stored: %s cannot be written", who, whose,
                post_file::FILE_NAME);
    return false;
  }
  _events.log(EventLog::EVENTS, "post stored from %s%s, %u bytes", who, whose, len);
  _num_posted++;
  return true;
}

RoomPosts::Removal RoomPosts::remove(uint32_t timestamp) {
  int idx = _ring.find(timestamp);
  if (idx < 0) return Removal::NOT_FOUND;
  const PostInfo removed = _ring.at(idx);
  _ring.clear(idx);
  if (_prefs.posts_persist && !save()) {
    _ring.restore(idx, removed);
    return Removal::SAVE_FAILED;
  }
  return Removal::REMOVED;
}

uint32_t RoomPosts::oldestLive() {
  if (_prefs.posts_maxage == 0) return 0;
  uint32_t now = _clock.getCurrentTime();
  uint32_t age = uint32_t(_prefs.posts_maxage) * 3600u;
  return now > age ? now - age : 0;
}

int RoomPosts::countUnseen(const mesh::Identity& client, uint32_t since) {
  return _ring.countUnseen(client, since, oldestLive());
}

const PostInfo* RoomPosts::nextUnseen(const mesh::Identity& client, uint32_t since) {
  uint32_t now = _clock.getCurrentTime();
  return _ring.nextUnseen(client, since, now, oldestLive());
}

const char* RoomPosts::applySettings() {
  if (_fs == nullptr) return nullptr;
  if (_prefs.posts_persist) {
    // Posts kept before persistence went off (or before a damaged settings file turned it off)
    // join the room's before the file is written again, so that none of them is lost.
    if (!_file_read) readKept();
    return save() ? nullptr : post_file::FILE_NAME;
  }
  _file_read = false;
  if (_fs->exists(post_file::FILE_NAME) && !_fs->remove(post_file::FILE_NAME)) {
    _events.log(EventLog::EVENTS, "cannot remove the posts file (%s)", post_file::FILE_NAME);
    return post_file::FILE_NAME;
  }
  return nullptr;
}

bool RoomPosts::save() {
  if (_fs == nullptr) return false;
  if (post_file::save(*_fs, _ring, oldestLive())) return true;
  _events.log(EventLog::EVENTS, "save failed: the posts (%s)", post_file::FILE_NAME);
  return false;
}

void RoomPosts::load() {
  if (_fs == nullptr) return;
  AtomicFileWriter::removeLeftover(*_fs, post_file::FILE_NAME);
  if (_prefs.posts_persist) {
    readKept();
  } else if (_fs->exists(post_file::FILE_NAME)) {
    _events.log(EventLog::EVENTS, "posts: %s is kept unread while posts.persist is off (on reads it)",
                post_file::FILE_NAME);
  }
}

void RoomPosts::readKept() {
  _file_read = true;
  PostRing kept;
  post_file::LoadResult r = post_file::load(*_fs, kept, oldestLive());
  _ring.merge(kept);
  // Posts stored from now on come after the kept ones, even within the second they were kept in.
  _clock.noteUsed(_ring.newestTimestamp());
  if (!r.damaged) {
    if (r.posts > 0) _events.log(EventLog::EVENTS, "posts: %d read from %s", r.posts, post_file::FILE_NAME);
    return;
  }
  // Kept for a look, out of the way of the next save.
  bool aside = _fs->rename(post_file::FILE_NAME, post_file::ASIDE_NAME);
  _events.log(EventLog::EVENTS, "posts file damaged: %d posts read, %s %s", r.posts,
              aside ? "set aside as" : "cannot be moved to", post_file::ASIDE_NAME);
}
