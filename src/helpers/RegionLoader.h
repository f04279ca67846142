#pragma once
// The multi-line region load: after "region load", every command line is a region line until a blank
// line. Indentation gives the tree (one space per level, as the tree export writes it); the lines fill
// a staging table that replaces the live table at the end. Regions already known keep their id and
// flags, and a long name its stored spelling.

#include <helpers/RegionMap.h>

#include <cstddef>

class RegionLoader {
 public:
  static constexpr int MAX_LOAD_DEPTH = 8;

  RegionLoader(RegionMap& live, RegionMap& staging) : _live(live), _staging(staging) {}

  // Empties the staging table (keeping the live table's next id) and enters the load.
  void begin();
  bool isActive() const { return _active; }
  // One line of the load. A blank line ends it with "OK - loaded %d regions"; every other line
  // gets an empty reply.
  void handleLine(char* line, char* reply, size_t reply_size);

 private:
  RegionMap& _live;
  RegionMap& _staging;
  RegionEntry* load_stack[MAX_LOAD_DEPTH] = {};
  bool _active = false;
};
