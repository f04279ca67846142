#pragma once
// The post ring kept on disk ("/posts"), so that a room with posts.persist on keeps its posts across
// restarts. The file is binary: the magic "VRP1", a count, then per post, oldest first, its
// timestamp (4 bytes, little-endian), the author's public key, the text's length (1 byte) and the
// text. It is replaced whole, never left half-written, and is readable by its owner only.

#include <FS.h>

#include <cstdint>

#include "PostRing.h"

namespace post_file {

constexpr const char* FILE_NAME = "/posts";
constexpr const char* ASIDE_NAME = "/posts.bad"; // where a damaged file is moved

// Writes the ring's posts with timestamps of at least `oldest` (older ones have expired). False,
// with the old file intact, when it could not be written.
bool save(fs::FS& fs, const PostRing& ring, uint32_t oldest);

struct LoadResult {
  int posts = 0;        // posts stored into the ring
  bool damaged = false; // the file was short or malformed; the posts before the fault were kept
};
// Stores the file's posts into ring, oldest first, skipping those older than `oldest`. A missing
// file reads as no posts.
LoadResult load(fs::FS& fs, PostRing& ring, uint32_t oldest);

} // namespace post_file
