// The region commands: "region ..." shows and edits the live region table.

#include "helpers/CommonCLI.h"

#include <Utils.h>
#include <helpers/CommandText.h>

#include <cstring>

namespace {

constexpr const char* SAVE_FAILED = "Err - save failed"; // the table (or the preferences) not written

} // namespace

bool processRegionDefSegment(RegionMap* map, char* tok, RegionEntry** cursor, char* reply,
                             size_t reply_size) {
  char* jump = splitNameJump(tok);
  if (*tok == 0) {
    replyf(reply, reply_size, "Err - empty name");
    return false;
  }
  if (jump != nullptr && *jump == 0) {
    replyf(reply, reply_size, "Err - empty jump");
    return false;
  }
  RegionEntry* r = map->putRegion(tok, (*cursor)->id, 0);
  if (r == nullptr) {
    replyf(reply, reply_size, "Err - put failed: %s", tok);
    return false;
  }
  r->flags &= ~REGION_DENY_FLOOD;
  if (jump == nullptr) {
    *cursor = r;
    return true;
  }
  RegionEntry* target = map->findByNamePrefix(jump);
  if (target == nullptr) {
    replyf(reply, reply_size, "Err - unknown jump: %s", jump);
    return false;
  }
  *cursor = target;
  return true;
}

void CommonCLI::handleRegionCmd(char* command, char* reply, size_t reply_size) {
  if (reply == nullptr || reply_size == 0) return;
  reply[0] = 0;
  RegionMap* map = _region_map;

  char* cmd = skipSpaces(command);
  if (startsWithWord(cmd, "region def")) {
    char* payload = skipSpaces(cmd + 10);
    rtrimSpaces(payload);
    if (*payload == 0) {
      replyf(reply, reply_size, "Err - empty def");
      return;
    }
    RegionEntry* cursor = &map->getWildcard();
    char* tok;
    while ((tok = takeToken(&payload)) != nullptr) {
      if (!processRegionDefSegment(map, tok, &cursor, reply, reply_size)) return;
    }
    map->exportTo(reply, reply_size);
    return;
  }

  const char* parts[4] = {"", "", "", ""};
  int n = mesh::Utils::parseTextParts(command, parts, 4, ' ');
  const char* sub = parts[1];
  const char* arg = parts[2];
  auto is = [&](const char* word, int min_parts) { return n >= min_parts && strcmp(sub, word) == 0; };

  if (n <= 1) {
    map->exportTo(reply, reply_size);
  } else if (is("load", 2)) {
    _callbacks->startRegionsLoad();
  } else if (is("save", 2)) {
    _prefs->discovery_mod_timestamp = _rtc->getCurrentTime();
    bool prefs_saved = savePrefs();
    replyf(reply, reply_size, "%s", _callbacks->saveRegions() && prefs_saved ? "OK" : SAVE_FAILED);
  } else if (is("allowf", 3) || is("denyf", 3)) {
    RegionEntry* r = map->findByNamePrefix(arg);
    if (r == nullptr) {
      replyf(reply, reply_size, "Err - unknown region");
      return;
    }
    if (sub[0] == 'a') {
      r->flags &= ~REGION_DENY_FLOOD;
    } else {
      r->flags |= REGION_DENY_FLOOD;
    }
    replyf(reply, reply_size, "OK");
  } else if (is("get", 3)) {
    RegionEntry* r = map->findByNamePrefix(arg);
    if (r == nullptr) {
      replyf(reply, reply_size, "Err - unknown region");
      return;
    }
    const char* mark = (r->flags & REGION_DENY_FLOOD) ? "" : "F";
    RegionEntry* parent = map->findById(r->parent);
    if (parent != nullptr && !parent->isWildcard()) {
      replyf(reply, reply_size, " %s (%s) %s", r->name, parent->name, mark);
    } else {
      replyf(reply, reply_size, " %s %s", r->name, mark);
    }
  } else if (is("home", 3)) {
    RegionEntry* r = map->findByNamePrefix(arg);
    if (r == nullptr) {
      replyf(reply, reply_size, "Err - unknown region");
      return;
    }
    map->setHomeRegion(r);
    replyf(reply, reply_size, " home is now %s", r->name);
  } else if (is("home", 2) && n == 2) {
    RegionEntry* home = map->getHomeRegion();
    replyf(reply, reply_size, " home is %s", home != nullptr ? home->name : "*");
  } else if (is("default", 3) && strcmp(arg, "<null>") == 0) {
    map->setDefaultRegion(nullptr);
    _callbacks->onDefaultRegionChanged(nullptr);
    replyf(reply, reply_size, "%s", _callbacks->saveRegions() ? " default scope is now <null>" : SAVE_FAILED);
  } else if (is("default", 3)) {
    RegionEntry* r = map->findByNamePrefix(arg);
    if (r == nullptr) r = map->putRegion(arg, 0, 0);
    if (r == nullptr) {
      replyf(reply, reply_size, "Err - region table full");
      return;
    }
    r->flags &= ~REGION_DENY_FLOOD;
    map->setDefaultRegion(r);
    _callbacks->onDefaultRegionChanged(r);
    if (_callbacks->saveRegions()) {
      replyf(reply, reply_size, " default scope is now %s", r->name);
    } else {
      replyf(reply, reply_size, "%s", SAVE_FAILED);
    }
  } else if (is("default", 2) && n == 2) {
    RegionEntry* r = map->getDefaultRegion();
    replyf(reply, reply_size, " default scope is %s", r != nullptr ? r->name : "<null>");
  } else if (is("put", 3)) {
    RegionEntry* parent = n >= 4 ? map->findByNamePrefix(parts[3]) : &map->getWildcard();
    if (parent == nullptr) {
      replyf(reply, reply_size, "Err - unknown parent");
      return;
    }
    RegionEntry* r = map->putRegion(arg, parent->id, 0);
    if (r == nullptr) {
      replyf(reply, reply_size, "Err - unable to put");
      return;
    }
    r->flags &= ~REGION_DENY_FLOOD;
    replyf(reply, reply_size, "OK - (flood allowed)");
  } else if (is("remove", 3)) {
    RegionEntry* r = map->findByName(arg);
    if (r == nullptr) {
      replyf(reply, reply_size, "Err - not found");
    } else if (!map->removeRegion(*r)) {
      replyf(reply, reply_size, "Err - not empty");
    } else {
      replyf(reply, reply_size, "OK");
    }
  } else if (is("list", 3)) {
    bool allowed = strcmp(arg, "allowed") == 0;
    if (!allowed && strcmp(arg, "denied") != 0) {
      replyf(reply, reply_size, "Err - use 'allowed' or 'denied'");
      return;
    }
    if (map->exportNamesTo(reply, static_cast<int>(reply_size), REGION_DENY_FLOOD, !allowed) == 0) {
      replyf(reply, reply_size, "-none-");
    }
  } else {
    replyf(reply, reply_size, "Err - ??");
  }
}
