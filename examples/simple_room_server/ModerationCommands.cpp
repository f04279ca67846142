// The administrators' moderation: the ban list ("ban", "unban", "bans", "ban.export", "ban.import"),
// the access-list entries a ban removes, and the requests of banned keys, dropped before they are
// opened.

#include <Utils.h>
#include <helpers/BufStream.h>

#include <cstdio>
#include <cstring>

#include "CommandPages.h"
#include "MyMesh.h"

using namespace command_pages;

namespace {

// The word after a command's name, for the commands that take one.
const char* wordOf(char* args) {
  while (*args == ' ') args++;
  // Trims in place, so the caller's text is changed and the result points into it: "  ab12  "
  // gives "ab12". Spaces inside stay, and a missing word gives an empty string.
  char* end = args + strlen(args);
  while (end > args && end[-1] == ' ') *--end = 0;
  return args;
}

} // namespace

// Takes every client whose key is banned off the access list and returns how many went. It runs at
// start, after a new ban and after an import.
int MyMesh::removeBanned() {
  int removed = 0;
  for (int i = 0; i < _clients.acl().getNumClients();) {
    ClientInfo* c = _clients.acl().getClientByIdx(i);
    // Setting the permissions to 0 removes the entry. If that fails, the index moves on, so the
    // loop still ends.
    if (_bans.isBanned(c->id.pub_key) &&
        _clients.acl().applyPermissions(self_id, c->id.pub_key, PUB_KEY_SIZE, 0)) {
      removed++;
      continue; // the entries after it moved up
    }
    i++;
  }
  // One save request covers the whole sweep, and none is made when nothing changed.
  if (removed > 0) _clients.saveSoon();
  return removed;
}

// Called by onRecvPacket ahead of everything else; true means the packet is to be released
// unhandled. In a login the first payload byte is the hash of the addressed node and the sender's
// key follows it, hence the length check before either is read.
bool MyMesh::dropBanned(const mesh::Packet* pkt) {
  // Only a login carries its sender's whole key in the clear; every other request of a client names
  // the room's access list, from which a ban removed the key.
  if (_bans.count() == 0 || pkt->getPayloadType() != PKT_ANON_REQUEST || pkt->payload_len < 1 + PUB_KEY_SIZE)
    return false;
  if (pkt->isRouteDirect() && pkt->getPathHashCount() > 0) return false; // for a relay further on
  // The address is compared first, so the ban list is consulted only for logins meant for this
  // room.
  if (!self_id.isHashMatch(&pkt->payload[0]) || !_bans.isBanned(&pkt->payload[1], true)) return false;
  if (_events.enabled(EventLog::DEBUG)) {
    char who[EventLog::KEY_PREFIX_SIZE];
    EventLog::keyPrefix(who, &pkt->payload[1]);
    _events.log(EventLog::DEBUG, "login of %s dropped: banned", who);
  }
  return true;
}

void MyMesh::handleBan(CommandCall& k, bool add) {
  const char* hex = wordOf(k.args);
  uint8_t prefix[PUB_KEY_SIZE];
  uint8_t len = 0;
  RoomBans::Result r = add ? _bans.ban(hex, prefix, &len) : _bans.unban(hex);
  // Only DONE goes on to the log line and the removal; the other results answer and return.
  switch (r) {
  case RoomBans::Result::DONE:
    break;
  case RoomBans::Result::ALREADY:
    snprintf(k.reply, k.reply_size, "OK - banned already");
    return;
  case RoomBans::Result::NOT_FOUND:
    snprintf(k.reply, k.reply_size, "Err - not banned (bans lists them)");
    return;
  case RoomBans::Result::FULL:
    snprintf(k.reply, k.reply_size, "Err - the list is full (%d bans)", MAX_BANS);
    return;
  case RoomBans::Result::SAVE_FAILED:
    CommonCLI::saveFailedReply(k.reply, k.reply_size, RoomBans::FILE_NAME);
    return;
  default:
    snprintf(k.reply, k.reply_size, "Err - KEY_PREFIX: %u to %u bytes in hex", unsigned(MIN_BAN_PREFIX),
             unsigned(PUB_KEY_SIZE));
    return;
  }
  const char* by = k.local() ? "the console" : "an administrator";
  if (!add) {
    _events.log(EventLog::EVENTS, "unban of %s by %s", hex, by);
    snprintf(k.reply, k.reply_size, "OK");
    return;
  }
  // The ban alone stops only logins, as dropBanned looks at nothing else; removing the access-list
  // entries is what shuts out clients already admitted.
  int removed = removeBanned();
  _events.log(EventLog::EVENTS, "ban of %s by %s, %d clients removed", hex, by, removed);
  snprintf(k.reply, k.reply_size, "OK - %d clients removed", removed);
}

void MyMesh::formatBans(const char* args, char* reply, size_t reply_size) {
  int n = _bans.count();
  // The number is the index of the first entry to show, not a count of pages: "next:7" means that
  // "bans 7" continues with entry 7.
  int start = pageStart(args);
  // Tested before the range, as an empty list would otherwise answer "no such page" even without a
  // number.
  if (n == 0) {
    snprintf(reply, reply_size, "no bans");
    return;
  }
  if (start < 0 || start >= n) {
    snprintf(reply, reply_size, "no such page");
    return;
  }
  BufStream out(reply, reply_size);
  out.printf("%d bans\n", n);
  writePage(out, reply_size, n, start, [&](int i, char* text, size_t size) {
    const BanEntry& b = _bans.at(i);
    // Two hex digits for each byte of the longest prefix, and the terminator.
    char hex[2 * PUB_KEY_SIZE + 1];
    mesh::Utils::toHex(hex, b.prefix, b.len);
    snprintf(text, size, "%s dropped:%lu", hex, (unsigned long)b.dropped);
  });
  trimLineEnd(reply);
}

void MyMesh::handleBanFile(CommandCall& k, bool import) {
  const char* name = wordOf(k.args);
  int added = 0, skipped = 0;
  RoomBans::Result r = import ? _bans.importFrom(name, added, skipped) : _bans.exportTo(name);
  // The slash, ".bans" and the terminator take 7 of the 8 extra bytes. A name that is too long is
  // cut here, but its BAD_NAME reply does not show the path.
  char path[RoomBans::MAX_EXPORT_NAME + 8];
  snprintf(path, sizeof(path), "/%s.bans", name);
  switch (r) {
  case RoomBans::Result::BAD_NAME:
    snprintf(k.reply, k.reply_size, "Err - NAME: 1 to %u letters, digits, - or _ (the file /NAME.bans)",
             unsigned(RoomBans::MAX_EXPORT_NAME));
    return;
  case RoomBans::Result::NO_FILE:
    snprintf(k.reply, k.reply_size, "Err - no file %s", path);
    return;
  case RoomBans::Result::SAVE_FAILED:
    // An import writes the ban list itself and an export the named file, so the reply names the
    // one that failed.
    CommonCLI::saveFailedReply(k.reply, k.reply_size, import ? RoomBans::FILE_NAME : path);
    return;
  // FULL passes through here with DONE: the entries added before the list filled up still count,
  // their clients are removed below, and the reply mentions the full list.
  default:
    break;
  }
  const char* by = k.local() ? "the console" : "an administrator";
  if (!import) {
    _events.log(EventLog::EVENTS, "bans exported to %s by %s, %d bans", path, by, _bans.count());
    snprintf(k.reply, k.reply_size, "OK - %d bans in %s", _bans.count(), path);
    return;
  }
  int removed = removeBanned();
  _events.log(EventLog::EVENTS, "bans imported from %s by %s: %d added, %d lines skipped, %d clients removed",
              path, by, added, skipped, removed);
  snprintf(k.reply, k.reply_size, "OK - %d added, %d lines skipped%s, %d clients removed", added, skipped,
           r == RoomBans::Result::FULL ? ", the list is full" : "", removed);
}
