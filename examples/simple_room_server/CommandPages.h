#pragma once
// Paged command replies: a reply holds what fits, and ends with "... next:N" when entries are left
// over; the same command with N shows the next page.

#include <helpers/BufStream.h>
#include <helpers/CommandText.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "MyMesh.h"

namespace command_pages {

constexpr size_t MORE_ROOM = 16; // "... next:NNN" and its terminator

// The page number of "help N" / "clients N" (0 without one).
inline int pageStart(const char* args) {
  while (*args == ' ') args++;
  return *args ? int(_atoi(args)) : 0;
}

// Writes entries start.. into reply while they fit with room for "... next:N", which ends the page
// when entries are left over. line(i, buf, size) formats entry i.
template <class LineFn> void writePage(BufStream& out, size_t reply_size, int count, int start, LineFn line) {
  int i = start;
  for (; i < count; i++) {
    char text[REPLY_BUFFER_SIZE];
    line(i, text, sizeof(text));
    size_t len = strlen(text) + 1; // with its line end
    bool last = i == count - 1;
    if (out.length() + len + (last ? 0 : MORE_ROOM) >= reply_size && i > start) break;
    out.printf("%s\n", text);
  }
  if (i < count) out.printf("... next:%d", i);
}

// The reply without its last line end.
inline void trimLineEnd(char* reply) {
  size_t n = strlen(reply);
  if (n > 0 && reply[n - 1] == '\n') reply[n - 1] = 0;
}

} // namespace command_pages
