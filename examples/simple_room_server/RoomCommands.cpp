// The command front end: region-load lines, reply tags, and the table of the commands only a room
// server has (the access list, help, clients, room posts, receipts and moderation); everything else
// goes to the shared interpreter's table. `help` is written from the help lines of both tables.

#include <Utils.h>
#include <helpers/BufStream.h>
#include <helpers/CommandTable.h>
#include <helpers/CommandText.h>
#include <helpers/TxtDataHelpers.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <PostFile.h>

#include "CommandPages.h"
#include "MyMesh.h"

namespace {

using namespace command_pages;

constexpr int TAG_LEN = 3; // "01|"
// The most help lines the command tables can give.
constexpr int MAX_HELP_LINES = 32;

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
  if (_events.enabled(EventLog::DEBUG)) {
    // Secrets stay out of the log: a command that carries one is shown by its name and key only.
    char shown[64];
    CommonCLI::logForm(command, shown, sizeof(shown));
    _events.log(EventLog::DEBUG, "command from %s: %s",
                sender_timestamp == 0 ? "the console" : "an administrator", shown);
  }
  if (handleRoomCommand(sender_timestamp, command, reply, room)) return;
  _cli.handleCommand(sender_timestamp, command, reply, room);
}

// The room's own commands, tried before the interpreter's, in matching order.
const CommandRow<MyMesh>* MyMesh::roomCommands(size_t& count) {
  using M = CommandMatch;
  constexpr CommandAccess ANYONE = CommandAccess::ANYONE, CONSOLE = CommandAccess::CONSOLE;
  using Call = CommandCall;
  static const CommandRow<MyMesh> ROWS[] = {
      {"setperm ", M::PREFIX, ANYONE, [](MyMesh& m, Call& k) { m.handleSetPerm(k); },
       "setperm KEY PERMS, get acl: access list", 11},
      // From an administrator the line goes on to the get command, which does not know the key.
      {"get acl", M::EXACT, CONSOLE, [](MyMesh& m, Call&) { m.printAccessList(); }},
      {"help", M::WORD, ANYONE,
       [](MyMesh& m, Call& k) { m.formatHelp(k.sender_timestamp, k.args, k.reply, k.reply_size); },
       "help [N]: page N of this list; help settings [N]: the settings", 14},
      {"clients", M::WORD, ANYONE, [](MyMesh& m, Call& k) { m.formatClients(k.args, k.reply, k.reply_size); },
       "clients [N]: clients and their delivery", 10},
      {"room.post", M::PREFIX, ANYONE, [](MyMesh& m, Call& k) { m.handleRoomPost(k); },
       "room.post TEXT: post as the room", 12},
      {"posts", M::WORD, ANYONE, [](MyMesh& m, Call& k) { m.formatPosts(k.args, k.reply, k.reply_size); },
       "posts [N], receipts #N|TIME: who has each post", 12},
      {"post.remove", M::WORD, ANYONE, [](MyMesh& m, Call& k) { m.handlePostRemove(k); },
       "post.remove #N|TIME: take a post away", 12},
      {"ban", M::WORD, ANYONE, [](MyMesh& m, Call& k) { m.handleBan(k, true); },
       "ban KEY_PREFIX, unban KEY_PREFIX, bans [N]", 13},
      {"unban", M::WORD, ANYONE, [](MyMesh& m, Call& k) { m.handleBan(k, false); }},
      {"bans", M::WORD, ANYONE, [](MyMesh& m, Call& k) { m.formatBans(k.args, k.reply, k.reply_size); }},
      {"ban.export", M::WORD, ANYONE, [](MyMesh& m, Call& k) { m.handleBanFile(k, false); },
       "ban.export NAME, ban.import NAME: /NAME.bans", 13},
      {"ban.import", M::WORD, ANYONE, [](MyMesh& m, Call& k) { m.handleBanFile(k, true); }},
      {"receipts", M::WORD, ANYONE,
       [](MyMesh& m, Call& k) { m.formatReceipts(k.args, k.reply, k.reply_size); }},
  };
  count = sizeof(ROWS) / sizeof(ROWS[0]);
  return ROWS;
}

bool MyMesh::handleRoomCommand(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size) {
  size_t count = 0;
  const CommandRow<MyMesh>* rows = roomCommands(count);
  const CommandRow<MyMesh>* row = findCommand(rows, count, command, sender_timestamp == 0);
  if (row == nullptr) return false;
  CommandCall call{sender_timestamp, command, command + strlen(row->name), reply, reply_size};
  row->run(*this, call);
  return true;
}

void MyMesh::handleSetPerm(CommandCall& k) {
  char* key_hex = k.args;
  char* sp = strchr(key_hex, ' ');
  if (sp == nullptr) {
    snprintf(k.reply, k.reply_size, "Err - bad params");
    return;
  }
  *sp = 0;
  size_t hex_len = strlen(key_hex);
  uint8_t pubkey[PUB_KEY_SIZE];
  // An empty key would name whichever client comes first, and a stray character would name
  // another key than the one meant.
  bool hex_ok = hex_len > 0 && hex_len % 2 == 0 && hex_len <= 2 * PUB_KEY_SIZE;
  for (size_t i = 0; hex_ok && i < hex_len; i++) hex_ok = mesh::Utils::isHexChar(key_hex[i]);
  if (!hex_ok || !mesh::Utils::fromHex(pubkey, int(hex_len / 2), key_hex)) {
    snprintf(k.reply, k.reply_size, "Err - bad pubkey");
    return;
  }
  uint8_t perms = uint8_t(atoi(sp + 1));
  if (_clients.acl().applyPermissions(self_id, pubkey, int(hex_len / 2), perms)) {
    // A client added here starts where the replay guard has it, not at 0.
    ClientInfo* added = _clients.acl().getClient(pubkey, int(hex_len / 2));
    if (added != nullptr && (perms & PERM_ACL_ROLE_MASK) != 0)
      added->last_timestamp = _clients.lastTimestampOf(added->id);
    _clients.saveSoon();
    snprintf(k.reply, k.reply_size, "OK");
  } else {
    snprintf(k.reply, k.reply_size, "Err - invalid params");
  }
}

void MyMesh::handleRoomPost(CommandCall& k) {
  const char* text = k.args;
  while (*text == ' ') text++;
  if (*text == 0) {
    snprintf(k.reply, k.reply_size, "ERR empty message");
  } else if (addSystemPost(text)) {
    snprintf(k.reply, k.reply_size, "OK");
  } else {
    CommonCLI::saveFailedReply(k.reply, k.reply_size, post_file::FILE_NAME);
  }
}

void MyMesh::printAccessList() {
  _console.println("ACL:");
  for (int i = 0; i < _clients.acl().getNumClients(); i++) {
    const ClientInfo* c = _clients.acl().getClientByIdx(i);
    if (c->permissions == 0) continue;
    _console.printf("%02X ", c->permissions);
    mesh::Utils::printHex(_console, c->id.pub_key, PUB_KEY_SIZE);
    _console.println();
  }
}

int MyMesh::helpLines(const char** lines, int max_lines) {
  size_t room_count = 0, cli_count = 0;
  const CommandRow<MyMesh>* room_rows = roomCommands(room_count);
  const CommandRow<CommonCLI>* cli_rows = CommonCLI::commands(cli_count);
  // The lines in the order of their ranks; each table's rows keep their matching order.
  int n = 0;
  for (int rank = 1; rank <= UINT8_MAX && n < max_lines; rank++) {
    for (size_t i = 0; i < room_count; i++) {
      if (room_rows[i].help != nullptr && room_rows[i].help_rank == rank && n < max_lines)
        lines[n++] = room_rows[i].help;
    }
    for (size_t i = 0; i < cli_count; i++) {
      if (cli_rows[i].help != nullptr && cli_rows[i].help_rank == rank && n < max_lines)
        lines[n++] = cli_rows[i].help;
    }
  }
  return n;
}

namespace {

// A page must fit a tagged reply, so that every page is the same with a tag or without.
constexpr size_t PAGE_ROOM = REPLY_BUFFER_SIZE - TAG_LEN;

// Writes page `page` (from 1) of count lines into reply: the lines that fit one reply, and
// "... next:P" naming the page after it when lines are left. Pages are cut the same way whatever
// page is asked for. False when there is no such page. line(i, buf, size) formats line i.
template <class LineFn>
bool writeNumberedPage(char* reply, size_t reply_size, int count, int page, LineFn line) {
  int first = 0;
  for (int number = 1; first < count; number++) {
    int end = first;
    size_t used = 0;
    while (end < count) {
      char text[REPLY_BUFFER_SIZE];
      line(end, text, sizeof(text));
      size_t len = strlen(text) + 1; // with its line end
      bool last = end == count - 1;
      if (end > first && used + len + (last ? 0 : MORE_ROOM) >= PAGE_ROOM) break;
      used += len;
      end++;
    }
    if (number == page) {
      BufStream out(reply, reply_size);
      for (int i = first; i < end; i++) {
        char text[REPLY_BUFFER_SIZE];
        line(i, text, sizeof(text));
        out.printf("%s\n", text);
      }
      if (end < count) out.printf("... next:%d", number + 1);
      trimLineEnd(reply);
      return true;
    }
    first = end;
  }
  return false;
}

// "settings" at the start of args, followed by the end or a space: moves args past it.
bool takeSettingsWord(const char*& args) {
  while (*args == ' ') args++;
  constexpr const char* WORD = "settings";
  size_t n = strlen(WORD);
  if (strncmp(args, WORD, n) != 0 || (args[n] != 0 && args[n] != ' ')) return false;
  args += n;
  return true;
}

} // namespace

void MyMesh::formatHelp(uint32_t sender_timestamp, const char* args, char* reply, size_t reply_size) {
  bool local = sender_timestamp == 0;
  bool settings = takeSettingsWord(args);
  const char* lines[MAX_HELP_LINES];
  int count = settings ? CommonCLI::settingCount(local) : helpLines(lines, MAX_HELP_LINES);
  auto line = [&](int i, char* text, size_t size) {
    if (settings)
      _cli.formatSettingLine(i, local, text, size);
    else
      snprintf(text, size, "%s", lines[i]);
  };
  while (*args == ' ') args++;
  if (local && *args == 0) {
    // The console has no reply limit of its own: it shows the list whole.
    char text[REPLY_BUFFER_SIZE];
    for (int i = 0; i < count; i++) {
      line(i, text, sizeof(text));
      _console.println(text);
    }
    reply[0] = 0;
    return;
  }
  int page = *args ? int(_atoi(args)) : 1;
  if (!writeNumberedPage(reply, reply_size, count, page, line)) snprintf(reply, reply_size, "no such page");
}

void MyMesh::formatClients(const char* args, char* reply, size_t reply_size) {
  int n = _clients.acl().getNumClients();
  int start = pageStart(args);
  if (n == 0) {
    snprintf(reply, reply_size, "no clients");
    return;
  }
  if (start < 0 || start >= n) {
    snprintf(reply, reply_size, "no such page");
    return;
  }
  uint32_t now = getRTCClock()->getCurrentTime();
  BufStream out(reply, reply_size);
  out.printf("%d clients\n", n);
  writePage(out, reply_size, n, start, [&](int i, char* text, size_t size) {
    const ClientInfo& c = *_clients.acl().getClientByIdx(i);
    const RoomClientState& room = c.extra.room;
    char who[EventLog::KEY_PREFIX_SIZE];
    EventLog::keyPrefix(who, c.id.pub_key);
    uint32_t heard = c.last_activity > room.last_ack ? c.last_activity : room.last_ack;
    char ago[16];
    if (heard == 0)
      snprintf(ago, sizeof(ago), "never");
    else
      snprintf(ago, sizeof(ago), "%lus", (unsigned long)(now >= heard ? now - heard : 0));
    snprintf(text, size, "%s %s unseen:%d ack:%s fails:%u%s heard:%s", who, c.roleName(),
             getUnsyncedCount(&c), room.pending_ack ? "wait" : "no", unsigned(room.push_failures),
             room.push_failures > MAX_PUSH_FAILURES ? " suspended" : "", ago);
  });
  trimLineEnd(reply);
}
