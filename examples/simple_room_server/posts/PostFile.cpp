/*
 * Saves the live posts of a ring as one binary file and reads them back into a ring. Both
 * directions go oldest first, so storing in file order rebuilds the ring's order. The count
 * written ahead of the records lets loading tell a complete file from one cut short or with bytes
 * left over.
 */
#include "PostFile.h"

#include <Utils.h>
#include <helpers/AtomicFileWriter.h>

#include <cstring>

namespace post_file {

namespace {

constexpr uint8_t MAGIC[4] = {'V', 'R', 'P', '1'};
constexpr size_t RECORD_HEAD = 4 + PUB_KEY_SIZE + 1; // timestamp, author, text length

bool readExactly(File& f, void* dest, size_t len) {
  return f.read(static_cast<uint8_t*>(dest), len) == len;
}

} // namespace

bool save(fs::FS& fs, const PostRing& ring, uint32_t oldest) {
  AtomicFileWriter out(fs, FILE_NAME);
  if (!out.isOpen()) return false;
  uint8_t count = 0;
  for (int i = 0; i < MAX_UNSYNCED_POSTS; i++) {
    const PostInfo& p = ring.at(i);
    // This test must match the one in the writing loop, since a count that differs from the
    // records makes load report damage.
    if (p.post_timestamp != 0 && p.post_timestamp >= oldest) count++;
  }
  out.writeAll(MAGIC, sizeof(MAGIC));
  out.writeAll(&count, 1);
  for (int i = 0; i < MAX_UNSYNCED_POSTS; i++) {
    // Starts at the slot written next, which holds the oldest post of a full ring; in a ring still
    // filling up, empty slots come first and are skipped.
    const PostInfo& p = ring.at((ring.nextIndex() + i) % MAX_UNSYNCED_POSTS);
    if (p.post_timestamp == 0 || p.post_timestamp < oldest) continue;
    uint8_t head[RECORD_HEAD];
    mesh::Utils::writeLE32(head, p.post_timestamp);
    memcpy(head + 4, p.author.pub_key, PUB_KEY_SIZE);
    uint8_t len = uint8_t(strnlen(p.text, MAX_POST_TEXT_LEN));
    head[RECORD_HEAD - 1] = len;
    out.writeAll(head, sizeof(head));
    out.writeAll(p.text, len);
  }
  return out.commit();
}

LoadResult load(fs::FS& fs, PostRing& ring, uint32_t oldest) {
  LoadResult result;
  if (!fs.exists(FILE_NAME)) return result;
  File f = fs.open(FILE_NAME, "r");
  if (!f) {
    result.damaged = true;
    return result;
  }
  uint8_t magic[sizeof(MAGIC)];
  uint8_t count = 0;
  if (!readExactly(f, magic, sizeof(magic)) || memcmp(magic, MAGIC, sizeof(MAGIC)) != 0 ||
      !readExactly(f, &count, 1) || count > MAX_UNSYNCED_POSTS) {
    f.close();
    result.damaged = true;
    return result;
  }
  int good = 0; // records read whole, expired ones included
  // With a count of 5 and the third record cut short, good stops at 2 and the file is reported
  // damaged.
  for (; good < count; good++) {
    uint8_t head[RECORD_HEAD];
    char text[MAX_POST_TEXT_LEN + 1];
    if (!readExactly(f, head, sizeof(head))) break;
    uint32_t timestamp = mesh::Utils::readLE32(head);
    // Compared with the limit before the text is read, as a larger length would overrun the
    // buffer.
    uint8_t len = head[RECORD_HEAD - 1];
    // 0 marks an empty slot, never a post: a record that says so is damage.
    if (timestamp == 0 || len > MAX_POST_TEXT_LEN || !readExactly(f, text, len)) break;
    text[len] = 0;
    if (timestamp < oldest) continue;
    ring.store(mesh::Identity(head + 4), text, timestamp);
    result.posts++;
  }
  uint8_t extra;
  // Every record read, and nothing after the last.
  result.damaged = good != count || f.read(&extra, 1) != 0;
  f.close();
  return result;
}

} // namespace post_file
