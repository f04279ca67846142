// The command front end: region-load lines, reply tags, and the commands only a room server has
// ("setperm", "get acl", "room.post"); everything else goes to the shared interpreter.

#include <Utils.h>
#include <helpers/TxtDataHelpers.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MyMesh.h"

namespace {

constexpr int TAG_LEN = 3; // "01|"

} // namespace

void MyMesh::handleCommand(uint32_t sender_timestamp, char* command, char* reply) {
  if (_region_loader.isActive()) {
    _region_loader.handleLine(command, reply, REPLY_BUFFER_SIZE);
    return;
  }
  while (*command == ' ') command++;

  size_t room = REPLY_BUFFER_SIZE;
  if (strlen(command) > 4 && command[2] == '|') {
    memcpy(reply, command, TAG_LEN);
    reply += TAG_LEN;
    command += TAG_LEN;
    room -= TAG_LEN;
  }
  reply[0] = 0;
  if (handleRoomCommand(sender_timestamp, command, reply, room)) return;
  _cli.handleCommand(sender_timestamp, command, reply, room);
}

bool MyMesh::handleRoomCommand(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size) {
  if (strncmp(command, "setperm ", 8) == 0) {
    char* key_hex = command + 8;
    char* sp = strchr(key_hex, ' ');
    if (sp == nullptr) {
      snprintf(reply, reply_size, "Err - bad params");
      return true;
    }
    *sp = 0;
    size_t hex_len = strlen(key_hex);
    uint8_t pubkey[PUB_KEY_SIZE];
    // An empty key would name whichever client comes first, and a stray character would name
    // another key than the one meant.
    bool hex_ok = hex_len > 0 && hex_len % 2 == 0 && hex_len <= 2 * PUB_KEY_SIZE;
    for (size_t i = 0; hex_ok && i < hex_len; i++) hex_ok = mesh::Utils::isHexChar(key_hex[i]);
    if (!hex_ok || !mesh::Utils::fromHex(pubkey, int(hex_len / 2), key_hex)) {
      snprintf(reply, reply_size, "Err - bad pubkey");
      return true;
    }
    uint8_t perms = uint8_t(atoi(sp + 1));
    if (_acl.applyPermissions(self_id, pubkey, int(hex_len / 2), perms)) {
      _dirty_contacts_expiry = futureMillis(5000);
      snprintf(reply, reply_size, "OK");
    } else {
      snprintf(reply, reply_size, "Err - invalid params");
    }
    return true;
  }
  if (sender_timestamp == 0 && strcmp(command, "get acl") == 0) {
    printAccessList();
    return true;
  }
  if (strncmp(command, "room.post", 9) == 0) {
    const char* text = command + 9;
    while (*text == ' ') text++;
    if (*text != 0) {
      addSystemPost(text);
      snprintf(reply, reply_size, "OK");
    } else {
      snprintf(reply, reply_size, "ERR empty message");
    }
    return true;
  }
  return false;
}

void MyMesh::printAccessList() {
  _console.println("ACL:");
  for (int i = 0; i < _acl.getNumClients(); i++) {
    const ClientInfo* c = _acl.getClientByIdx(i);
    if (c->permissions == 0) continue;
    _console.printf("%02X ", c->permissions);
    mesh::Utils::printHex(_console, c->id.pub_key, PUB_KEY_SIZE);
    _console.println();
  }
}
