// The region commands: "region ..." shows and edits the live region table.

#include "helpers/CommonCLI.h"

#include <Utils.h>
#include <helpers/CommandTable.h>
#include <helpers/CommandText.h>

#include <cstring>

namespace {

constexpr const char* SAVE_FAILED = "Err - save failed"; // the table (or the preferences) not written

} // namespace

// Handles one token of "region def": puts the named region under the cursor's region, then moves
// the cursor so the next token lands below it. Tokens a, b give a under the wildcard and b under
// a; if b carries a jump to a, the third token becomes b's sibling. On false the reply holds the
// error and the cursor has not moved.
bool processRegionDefSegment(RegionMap* map, char* tok, RegionEntry** cursor, char* reply,
                             size_t reply_size) {
  char* jump = splitNameJump(tok);
  if (*tok == 0) {
    replyf(reply, reply_size, "Err - empty name");
    return false;
  }
  // A null jump means the token carried none, while an empty one is refused before the table is
  // touched.
  if (jump != nullptr && *jump == 0) {
    replyf(reply, reply_size, "Err - empty jump");
    return false;
  }
  RegionEntry* r = map->putRegion(tok, (*cursor)->id, 0);
  if (r == nullptr) {
    replyf(reply, reply_size, "Err - put failed: %s", tok);
    return false;
  }
  // The flag is a denial, so clearing it lets the region flood; the other bits stay as they were.
  r->flags &= ~REGION_DENY_FLOOD;
  if (jump == nullptr) {
    *cursor = r;
    return true;
  }
  // The jump is looked up after the put, so an unknown jump still leaves the region just put in
  // the table.
  RegionEntry* target = map->findByNamePrefix(jump);
  if (target == nullptr) {
    replyf(reply, reply_size, "Err - unknown jump: %s", jump);
    return false;
  }
  *cursor = target;
  return true;
}

void CommonCLI::handleRegionCmd(char* command, char* reply, size_t reply_size) {
  // Everything below writes at least a terminator, so a reply with no room is turned away first.
  if (reply == nullptr || reply_size == 0) return;
  // Commands that answer nothing, such as "region load", leave this empty reply.
  reply[0] = 0;
  RegionMap* map = _region_map;

  char* cmd = skipSpaces(command);
  // "def" takes any number of tokens, so it is recognised before the line is split into at most
  // four words.
  if (startsWithWord(cmd, "region def")) {
    // 10 is the length of "region def".
    char* payload = skipSpaces(cmd + 10);
    rtrimSpaces(payload);
    if (*payload == 0) {
      replyf(reply, reply_size, "Err - empty def");
      return;
    }
    RegionEntry* cursor = &map->getWildcard();
    char* tok;
    while ((tok = takeToken(&payload)) != nullptr) {
      // The first bad token ends the command with its error in the reply; regions put by earlier
      // tokens remain.
      if (!processRegionDefSegment(map, tok, &cursor, reply, reply_size)) return;
    }
    map->exportTo(reply, reply_size);
    return;
  }

  // At most "region", the sub-command, a name and a parent; words not given read as empty strings.
  const char* parts[4] = {"", "", "", ""};
  int n = mesh::Utils::parseTextParts(command, parts, 4, ' ');
  // A bare "region" answers with the whole table, so the rows below run with a word count of 2 or
  // more.
  if (n <= 1) {
    map->exportTo(reply, reply_size);
    return;
  }
  size_t count = 0;
  const CommandRow<CommonCLI>* rows = regionCommands(count);
  const CommandRow<CommonCLI>* row = findCommand(rows, count, parts[1], true);
  CommandCall call{0, command, nullptr, reply, reply_size, parts, n};
  if (row == nullptr) {
    replyf(reply, reply_size, "Err - ??");
  } else {
    row->run(*this, call);
  }
}

namespace {

// A sub-command that needs a region name (the third word): without one it is not understood.
bool hasName(CommandCall& k) {
  // The count includes "region" itself, so "region get x" has 3 words and the name is words[2].
  if (k.word_count >= 3) return true;
  replyf(k.reply, k.reply_size, "Err - ??");
  return false;
}

// The region a sub-command names, or null with the reply saying so.
RegionEntry* namedRegion(RegionMap& map, CommandCall& k) {
  RegionEntry* r = map.findByNamePrefix(k.words[2]);
  if (r == nullptr) replyf(k.reply, k.reply_size, "Err - unknown region");
  return r;
}

} // namespace

// The region sub-commands, matched exactly on the second word of the line.
const CommandRow<CommonCLI>* CommonCLI::regionCommands(size_t& count) {
  using M = CommandMatch;
  constexpr CommandAccess ANYONE = CommandAccess::ANYONE;
  using Call = CommandCall;
  // Static, so the pointer handed back stays valid after the return.
  static const CommandRow<CommonCLI> ROWS[] = {
      {"load", M::EXACT, ANYONE, [](CommonCLI& c, Call&) { c._callbacks->startRegionsLoad(); }},
      {"save", M::EXACT, ANYONE,
       [](CommonCLI& c, Call& k) {
         // Stamped before savePrefs so that the new time is part of what gets saved.
         c._prefs->discovery_mod_timestamp = c._rtc->getCurrentTime();
         // Kept in a variable, with saveRegions called first in the condition below, so that both
         // saves are attempted even when the preferences fail.
         bool prefs_saved = c.savePrefs();
         replyf(k.reply, k.reply_size, "%s", c._callbacks->saveRegions() && prefs_saved ? "OK" : SAVE_FAILED);
       }},
      {"allowf", M::EXACT, ANYONE, [](CommonCLI& c, Call& k) { c.handleRegionFlood(k, true); }},
      {"denyf", M::EXACT, ANYONE, [](CommonCLI& c, Call& k) { c.handleRegionFlood(k, false); }},
      {"get", M::EXACT, ANYONE, [](CommonCLI& c, Call& k) { c.handleRegionGet(k); }},
      {"home", M::EXACT, ANYONE, [](CommonCLI& c, Call& k) { c.handleRegionHome(k); }},
      {"default", M::EXACT, ANYONE, [](CommonCLI& c, Call& k) { c.handleRegionDefault(k); }},
      {"put", M::EXACT, ANYONE, [](CommonCLI& c, Call& k) { c.handleRegionPut(k); }},
      {"remove", M::EXACT, ANYONE, [](CommonCLI& c, Call& k) { c.handleRegionRemove(k); }},
      {"list", M::EXACT, ANYONE, [](CommonCLI& c, Call& k) { c.handleRegionList(k); }},
  };
  count = sizeof(ROWS) / sizeof(ROWS[0]);
  return ROWS;
}

// Changes only the live table; unlike handleRegionDefault it does not save, so "region save" is
// needed to keep the change.
void CommonCLI::handleRegionFlood(CommandCall& k, bool allow) {
  if (!hasName(k)) return;
  RegionEntry* r = namedRegion(*_region_map, k);
  if (r == nullptr) return;
  if (allow) {
    r->flags &= ~REGION_DENY_FLOOD;
  } else {
    r->flags |= REGION_DENY_FLOOD;
  }
  replyf(k.reply, k.reply_size, "OK");
}

void CommonCLI::handleRegionGet(CommandCall& k) {
  if (!hasName(k)) return;
  RegionEntry* r = namedRegion(*_region_map, k);
  if (r == nullptr) return;
  // The flag denies, so the "F" mark stands for its absence: flooding allowed.
  const char* mark = (r->flags & REGION_DENY_FLOOD) ? "" : "F";
  RegionEntry* parent = _region_map->findById(r->parent);
  // A parent that cannot be found, or is the wildcard, is left out of the answer.
  if (parent != nullptr && !parent->isWildcard()) {
    replyf(k.reply, k.reply_size, " %s (%s) %s", r->name, parent->name, mark);
  } else {
    replyf(k.reply, k.reply_size, " %s %s", r->name, mark);
  }
}

// Two words ask for the home region, more set it. The new home is not saved here.
void CommonCLI::handleRegionHome(CommandCall& k) {
  if (k.word_count == 2) {
    RegionEntry* home = _region_map->getHomeRegion();
    replyf(k.reply, k.reply_size, " home is %s", home != nullptr ? home->name : "*");
    return;
  }
  RegionEntry* r = namedRegion(*_region_map, k);
  if (r == nullptr) return;
  _region_map->setHomeRegion(r);
  replyf(k.reply, k.reply_size, " home is now %s", r->name);
}

// Shows or sets the default region. Unlike the home command, setting it tells the node through
// onDefaultRegionChanged and saves the regions at once.
void CommonCLI::handleRegionDefault(CommandCall& k) {
  RegionMap* map = _region_map;
  if (k.word_count == 2) {
    RegionEntry* r = map->getDefaultRegion();
    replyf(k.reply, k.reply_size, " default scope is %s", r != nullptr ? r->name : "<null>");
    return;
  }
  const char* arg = k.words[2];
  // Checked before any lookup, so this literal clears the default and never creates a region. It
  // is also the text shown when there is no default.
  if (strcmp(arg, "<null>") == 0) {
    map->setDefaultRegion(nullptr);
    _callbacks->onDefaultRegionChanged(nullptr);
    replyf(k.reply, k.reply_size, "%s",
           _callbacks->saveRegions() ? " default scope is now <null>" : SAVE_FAILED);
    return;
  }
  RegionEntry* r = map->findByNamePrefix(arg);
  // An unknown name is added to the table with parent id 0 instead of being refused, so the only
  // lookup failure left is a put that returns null.
  if (r == nullptr) r = map->putRegion(arg, 0, 0);
  if (r == nullptr) {
    replyf(k.reply, k.reply_size, "Err - region table full");
    return;
  }
  // Becoming the default also lifts a flood denial set earlier with "denyf".
  r->flags &= ~REGION_DENY_FLOOD;
  map->setDefaultRegion(r);
  // The node is told before the save, so after a failed save the new default is still in effect
  // and only the reply reports the failure.
  _callbacks->onDefaultRegionChanged(r);
  if (_callbacks->saveRegions()) {
    replyf(k.reply, k.reply_size, " default scope is now %s", r->name);
  } else {
    replyf(k.reply, k.reply_size, "%s", SAVE_FAILED);
  }
}

void CommonCLI::handleRegionPut(CommandCall& k) {
  if (!hasName(k)) return;
  RegionMap* map = _region_map;
  // The fourth word names the parent and is optional; without it the region goes directly under
  // the wildcard. A parent that is given but not found is an error, with no fallback to the
  // wildcard.
  RegionEntry* parent = k.word_count >= 4 ? map->findByNamePrefix(k.words[3]) : &map->getWildcard();
  if (parent == nullptr) {
    replyf(k.reply, k.reply_size, "Err - unknown parent");
    return;
  }
  RegionEntry* r = map->putRegion(k.words[2], parent->id, 0);
  if (r == nullptr) {
    replyf(k.reply, k.reply_size, "Err - unable to put");
    return;
  }
  r->flags &= ~REGION_DENY_FLOOD;
  replyf(k.reply, k.reply_size, "OK - (flood allowed)");
}

void CommonCLI::handleRegionRemove(CommandCall& k) {
  if (!hasName(k)) return;
  // Removal looks up with findByName, not the findByNamePrefix used by the other sub-commands.
  RegionEntry* r = _region_map->findByName(k.words[2]);
  if (r == nullptr) {
    replyf(k.reply, k.reply_size, "Err - not found");
  } else if (!_region_map->removeRegion(*r)) {
    replyf(k.reply, k.reply_size, "Err - not empty");
  } else {
    replyf(k.reply, k.reply_size, "OK");
  }
}

void CommonCLI::handleRegionList(CommandCall& k) {
  if (!hasName(k)) return;
  const char* arg = k.words[2];
  bool allowed = strcmp(arg, "allowed") == 0;
  if (!allowed && strcmp(arg, "denied") != 0) {
    replyf(k.reply, k.reply_size, "Err - use 'allowed' or 'denied'");
    return;
  }
  // The last argument selects the side of the deny flag: false for "allowed", true for "denied". A
  // result of 0 means no names were written, and the reply becomes "-none-".
  if (_region_map->exportNamesTo(k.reply, static_cast<int>(k.reply_size), REGION_DENY_FLOOD, !allowed) == 0) {
    replyf(k.reply, k.reply_size, "-none-");
  }
}
