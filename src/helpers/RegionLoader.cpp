#include "helpers/RegionLoader.h"

#include <helpers/CommandText.h>
#include <helpers/TxtDataHelpers.h>

#include <cstring>

void RegionLoader::begin() {
  _staging.resetFrom(_live);
  for (auto& e : load_stack) e = nullptr;
  load_stack[0] = &_staging.getWildcard();
  _active = true;
}

void RegionLoader::handleLine(char* line, char* reply, size_t reply_size) {
  if (reply_size > 0) reply[0] = 0;
  if (StrHelper::isBlank(line)) {
    _live.copyFrom(_staging);
    _active = false;
    replyf(reply, reply_size, "OK - loaded %d regions", _live.getCount());
    return;
  }

  size_t indent = 0;
  while (line[indent] == ' ') indent++;
  char* name = line + indent;
  char* end = name;
  while (*end != 0 && RegionMap::is_name_char(static_cast<uint8_t>(*end))) end++;
  const char* rest = end;
  if (*end != 0) {
    *end = 0;
    rest = end + 1;
  }
  bool flood_allowed = strchr(rest, 'F') != nullptr;

  if (indent < 1 || indent >= MAX_LOAD_DEPTH || *name == 0 || load_stack[indent - 1] == nullptr) return;
  RegionEntry* existing = _live.findByName(name);
  // A known name of full length matches the longer names storing cuts to it, also one spelled with
  // the other leading '#' where the cut makes them the same. Such a region keeps its stored spelling:
  // its key is derived from it, and the key cached under its id must stay the one a restart derives
  // from the saved table.
  const bool full_length = existing != nullptr && strlen(existing->name) == MAX_REGION_NAME;
  const char* spelling = full_length ? existing->name : name;
  RegionEntry* r =
      _staging.putRegion(spelling, load_stack[indent - 1]->id, existing != nullptr ? existing->id : 0);
  if (r == nullptr) return;
  r->flags = existing != nullptr ? existing->flags : (flood_allowed ? 0 : REGION_DENY_FLOOD);
  load_stack[indent] = r;
}
