/*
 * Turns one command line into one action and one reply. handleCommand looks the line up in the
 * table from commands(), wraps the line, its arguments and the reply buffer in a CommandCall and
 * runs the row's function, which works through the board, clock, sensors or node callbacks.
 * Commands that change preferences alter them in memory first and then save them, so a failed save
 * is reported while the new value stays in use. Handlers that split comma or space separated
 * arguments do so in the shared member buffer tmp, whose contents last only until its next use.
 */
#include "helpers/CommonCLI.h"

#include <Utils.h>
#include <helpers/AdvertDataHelpers.h>
#include <helpers/BufStream.h>
#include <helpers/CommandTable.h>
#include <helpers/CommandText.h>
#include <helpers/SettingsTable.h>
#include <helpers/TxtDataHelpers.h>
#include <helpers/UtcDateTime.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Shared by the command table and logForm, so the line that sets the password is also the line
// whose argument is withheld. The trailing space is part of the name: a bare "password" matches no
// row.
constexpr const char* PASSWORD_COMMAND = "password ";

// "%02d:%02d - %d/%d/%d UTC" after a prefix.
void clockText(char* reply, size_t reply_size, const char* prefix, uint32_t t) {
  UtcDateTime dt = toUtcDateTime(t);
  replyf(reply, reply_size, "%s%02d:%02d - %d/%d/%d UTC", prefix, dt.hour, dt.minute, dt.day, dt.month,
         dt.year);
}

// A coordinate the advert encoder can scale to millionths of a degree within 32 bits.
double advertCoordinate(double v) {
  // NaN and infinity have no meaningful scaled integer, so they become 0.
  if (!std::isfinite(v)) return 0;
  // 2147 degrees scale to 2,147,000,000, just under the signed 32-bit limit of 2,147,483,647; a
  // value such as 5000 is held at 2147.
  return v < -2147.0 ? -2147.0 : (v > 2147.0 ? 2147.0 : v);
}

} // namespace

// shown counts the leading characters of the command to copy, and withheld says whether " ..."
// follows them. A line that matches neither branch below is copied whole, as far as it fits.
void CommonCLI::logForm(const char* command, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return;
  size_t shown = strlen(command);
  bool withheld = false;
  if (startsWith(command, PASSWORD_COMMAND)) {
    // The name's trailing space is left out because " ..." brings its own: "password abc" becomes
    // "password ...".
    shown = strlen(PASSWORD_COMMAND) - 1;
    withheld = true;
  } else if (startsWith(command, "set ")) {
    const char* config = command + 4;
    // The lookup is made as for a set from the local console, whoever sent the line, so a key open
    // only to the console is still recognized here.
    const Setting* row = findSetting(config, true, true);
    if (row == nullptr) {
      // For an unknown key everything up to the next space is shown: "set foo bar" has key_len 3,
      // so 7 characters are kept and the result is "set foo ...". A bare "set foo" has no value to
      // withhold and stays as it is.
      size_t key_len = strcspn(config, " ");
      withheld = config[key_len] != 0;
      shown = 4 + key_len;
    } else if (row->isSecret()) {
      shown = 4 + strlen(row->key);
      withheld = true;
    }
  }
  // Keeps one byte for the terminator and bounds the precision passed to snprintf. When the space
  // runs out, the " ..." mark is cut before the command text is.
  if (shown > out_size - 1) shown = out_size - 1;
  snprintf(out, out_size, "%.*s%s", static_cast<int>(shown), command, withheld ? " ..." : "");
}

// Each call overwrites the previous text, and pointers obtained by splitting the result point into
// tmp. Finish with them before calling this again or using tmp for anything else.
char* CommonCLI::copyToTmp(const char* text) {
  StrHelper::strncpy(tmp, text, sizeof(tmp));
  return tmp;
}

uint8_t CommonCLI::buildAdvertData(uint8_t node_type, uint8_t* app_data) {
  // Policy 0 advertises no location at all, so the builder is made without coordinates.
  if (_prefs->advert_loc_policy == 0) {
    AdvertDataBuilder builder(node_type, _prefs->node_name);
    return builder.encodeTo(app_data);
  }
  // Policy 1 takes the position the sensors report now; any other nonzero value takes the one
  // stored in the preferences. Both coordinates must come from the same source.
  double lat = _prefs->advert_loc_policy == 1 ? _sensors->node_lat : _prefs->node_lat;
  double lon = _prefs->advert_loc_policy == 1 ? _sensors->node_lon : _prefs->node_lon;
  AdvertDataBuilder builder(node_type, _prefs->node_name, advertCoordinate(lat), advertCoordinate(lon));
  return builder.encodeTo(app_data);
}

// Accepts a key prefix of one byte up to the full key: "a1b2" becomes the two bytes A1 B2, and
// prefix_len tells the node how many to compare.
void CommonCLI::handleNeighborRemove(const char* hex, char* reply, size_t reply_size) {
  size_t len = strlen(hex);
  uint8_t prefix[PUB_KEY_SIZE];
  int prefix_len = static_cast<int>(len / 2);
  // The length test comes first because fromHex writes prefix_len bytes into the fixed array. The
  // zero test is needed as well: allHexDigits accepts empty text, and a single digit makes no
  // whole byte.
  if (len > 2 * PUB_KEY_SIZE || prefix_len == 0 || !allHexDigits(hex) ||
      !mesh::Utils::fromHex(prefix, prefix_len, hex)) {
    replyf(reply, reply_size, "ERR: bad pubkey");
    return;
  }
  _callbacks->removeNeighbor(prefix, prefix_len);
  replyf(reply, reply_size, "OK");
}

// The parameters go only to the callback together with their duration; the stored preferences are
// left alone.
void CommonCLI::handleTempRadio(const char* args, char* reply, size_t reply_size) {
  // Fields the sender leaves out keep the empty default, which the conversions below read as 0. A
  // missing duration therefore fails the mins > 0 test.
  const char* parts[5] = {"", "", "", "", ""};
  mesh::Utils::parseTextParts(copyToTmp(args), parts, 5, ',');
  float freq = static_cast<float>(strtod(parts[0], nullptr));
  float bw = static_cast<float>(strtod(parts[1], nullptr));
  uint8_t sf = static_cast<uint8_t>(strtol(parts[2], nullptr, 10));
  uint8_t cr = static_cast<uint8_t>(strtol(parts[3], nullptr, 10));
  int mins = static_cast<int>(strtol(parts[4], nullptr, 10));
  if (validRadioParams(freq, bw, sf, cr) && mins > 0) {
    _callbacks->applyTempRadioParams(freq, bw, sf, cr, mins);
    replyf(reply, reply_size, "OK - temp params for %d mins", mins);
  } else {
    replyf(reply, reply_size, "Error, invalid params");
  }
}

void CommonCLI::handleSensorSet(const char* args, char* reply, size_t reply_size) {
  // With a key but no value, the sensors receive the text "null" as the value.
  const char* parts[2] = {"", "null"};
  mesh::Utils::parseTextParts(copyToTmp(args), parts, 2, ' ');
  bool ok = _sensors->setSettingValue(parts[0], parts[1]);
  replyf(reply, reply_size, ok ? "ok" : "can't find custom var");
}

// Lists the sensor settings in pages: each reply starts at the given index and, if entries remain,
// ends with the index to ask for next.
void CommonCLI::handleSensorList(const char* command, char* reply, size_t reply_size) {
  // "sensor list" has 11 characters, so a page index begins at offset 12, after the space. The
  // length test keeps the pointer from passing the terminator when no index is given.
  int start = strlen(command) > 11 ? static_cast<int>(_atoi(command + 12)) : 0;
  int n = _sensors->getNumSettings();
  // A start beyond the int range can turn negative in the cast and is refused here. With no
  // settings at all, start 0 is already out of range, so the loop below never runs empty.
  if (start < 0 || start >= n) {
    replyf(reply, reply_size, "no custom var");
    return;
  }
  BufStream out(reply, reply_size);
  out.printf("%d vars\n", n);
  int i = start;
  for (; i < n; i++) {
    // Stopping past 133 characters leaves room in a 160-byte reply for the "next" line. The entry
    // at start is printed whatever the length, so following the page indexes always moves forward.
    if (i > start && out.length() > 133) break;
    const char* name = _sensors->getSettingName(i);
    const char* value = _sensors->getSettingValue(i);
    out.printf("%s=%s\n", name != nullptr ? name : "", value != nullptr ? value : "");
  }
  if (i < n) {
    // i is the first entry not printed: after entries 0 to 4 this says "next:5", and "sensor list
    // 5" continues from there.
    out.printf("... next:%d", i);
  } else if (out.length() > 0 && reply[out.length() - 1] == '\n') {
    reply[out.length() - 1] = 0;
  }
}

// The interpreter's commands, in matching order: the first row a line matches wins.
const CommandRow<CommonCLI>* CommonCLI::commands(size_t& count) {
  using M = CommandMatch;
  constexpr CommandAccess ANYONE = CommandAccess::ANYONE, CONSOLE = CommandAccess::CONSOLE;
  using Call = CommandCall;
  // Order matters because a PREFIX row also takes longer lines: "clock sync" must stand before
  // "clock", "advert.zerohop" before "advert", "log start" before "log" and "powersaving off"
  // before "powersaving". A longer name placed after its shorter one would not be reached. The
  // lambdas capture nothing, which lets them convert to the plain function pointers a row holds.
  static const CommandRow<CommonCLI> ROWS[] = {
      {"poweroff", M::PREFIX, ANYONE, [](CommonCLI& c, Call&) { c._board->powerOff(); }},
      {"shutdown", M::PREFIX, ANYONE, [](CommonCLI& c, Call&) { c._board->powerOff(); }},
      {"reboot", M::PREFIX, ANYONE, [](CommonCLI& c, Call&) { c._board->reboot(); },
       "reboot, poweroff, erase, powersaving [on|off]", 13},
      {"clkreboot", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call&) {
         // This skips the forward-only test of the other clock commands, so it can move the clock
         // back. It has to precede the reboot call.
         c._rtc->setCurrentTime(1715770351); // 2024-05-15 10:52:31 UTC
         c._board->reboot();
       }},
      {"advert.zerohop", M::WORD, ANYONE,
       [](CommonCLI& c, Call& k) {
         // 1500 is the delay in milliseconds; false sends the advert without flooding, the only
         // difference from "advert" besides the reply.
         c._callbacks->sendSelfAdvertisement(1500, false);
         replyf(k.reply, k.reply_size, "OK - zerohop advert sent");
       }},
      {"advert", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) {
         c._callbacks->sendSelfAdvertisement(1500, true);
         replyf(k.reply, k.reply_size, "OK - Advert sent");
       },
       "advert, advert.zerohop: send our advert", 3},
      {"clock sync", M::PREFIX, ANYONE, [](CommonCLI& c, Call& k) { c.handleClockSync(k); }},
      {"start ota", M::PREFIX, ANYONE, [](CommonCLI& c, Call& k) { c.handleStartOta(k); }},
      {"clock", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) { clockText(k.reply, k.reply_size, "", c._rtc->getCurrentTime()); }},
      {"time ", M::PREFIX, ANYONE, [](CommonCLI& c, Call& k) { c.handleTime(k); }},
      {"neighbors", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) { c._callbacks->formatNeighborsReply(k.reply, k.reply_size); },
       "neighbors, neighbor.remove KEY", 4},
      {"neighbor.remove ", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) { c.handleNeighborRemove(k.args, k.reply, k.reply_size); }},
      {"tempradio ", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) { c.handleTempRadio(k.args, k.reply, k.reply_size); },
       "tempradio FREQ,BW,SF,CR,MINS; password PW", 8},
      {PASSWORD_COMMAND, M::PREFIX, ANYONE, [](CommonCLI& c, Call& k) { c.handlePassword(k); }},
      {"clear stats", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) {
         c._callbacks->clearStats();
         replyf(k.reply, k.reply_size, "(OK - stats reset)");
       }},
      {"get ", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) { c.handleGetCmd(k.sender_timestamp, k.line, k.reply, k.reply_size); },
       "get KEY, set KEY VALUE: settings (help settings)", 1},
      {"set ", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) { c.handleSetCmd(k.sender_timestamp, k.line, k.reply, k.reply_size); }},
      {"erase", M::EXACT, CONSOLE,
       [](CommonCLI& c, Call& k) {
         // The exact match keeps a longer line such as "erase log" from wiping the file system.
         replyf(k.reply, k.reply_size, "File system erase: %s",
                c._callbacks->formatFileSystem() ? "OK" : "Err");
       }},
      {"ver", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) {
         replyf(k.reply, k.reply_size, "%s (Build: %s)", c._callbacks->getFirmwareVer(),
                c._callbacks->getBuildDate());
       },
       "ver, board, clock, clock sync, time SECS", 2},
      {"board", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) { replyf(k.reply, k.reply_size, "%s", c._board->getManufacturerName()); }},
      {"sensor get ", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) {
         // A null value means no such key and is answered with a bare "null", without the "> "
         // that marks a value.
         const char* value = c._sensors->getSettingByKey(k.args);
         if (value != nullptr)
           replyf(k.reply, k.reply_size, "> %s", value);
         else
           replyf(k.reply, k.reply_size, "null");
       }},
      {"sensor set ", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) { c.handleSensorSet(k.args, k.reply, k.reply_size); }},
      {"sensor list", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) { c.handleSensorList(k.line, k.reply, k.reply_size); },
       "sensor list [N], sensor get KEY, sensor set KEY V", 7},
      {"region", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) { c.handleRegionCmd(k.line, k.reply, k.reply_size); },
       "region [put|remove|default|list|load|save]", 6},
      {"powersaving on", M::PREFIX, ANYONE,
       [](CommonCLI&, Call& k) { replyf(k.reply, k.reply_size, "Board not supported"); }},
      {"powersaving off", M::PREFIX, ANYONE, [](CommonCLI& c, Call& k) { c.handlePowersavingOff(k); }},
      {"powersaving", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) {
         replyf(k.reply, k.reply_size, "%s", c._prefs->powersaving_enabled ? "on" : "off");
       }},
      {"log start", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) {
         c._callbacks->setLoggingOn(true);
         replyf(k.reply, k.reply_size, "   logging on");
       }},
      {"log stop", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) {
         c._callbacks->setLoggingOn(false);
         replyf(k.reply, k.reply_size, "   logging off");
       }},
      {"log erase", M::PREFIX, ANYONE,
       [](CommonCLI& c, Call& k) {
         c._callbacks->eraseLogFile();
         replyf(k.reply, k.reply_size, "   log erased");
       }},
      {"log", M::PREFIX, CONSOLE,
       [](CommonCLI& c, Call& k) {
         // The dump is given no reply buffer; the reply only marks its end. From an administrator
         // this row is passed over, so a plain "log" ends as an unknown command.
         c._callbacks->dumpLogFile();
         replyf(k.reply, k.reply_size, "   EOF");
       },
       "log, log start, log stop, log erase", 9},
      {"stats-packets", M::WORD, CONSOLE,
       [](CommonCLI& c, Call& k) { c._callbacks->formatPacketStatsReply(k.reply, k.reply_size); }},
      {"stats-radio", M::WORD, CONSOLE,
       [](CommonCLI& c, Call& k) { c._callbacks->formatRadioStatsReply(k.reply, k.reply_size); }},
      {"stats-core", M::WORD, CONSOLE,
       [](CommonCLI& c, Call& k) { c._callbacks->formatStatsReply(k.reply, k.reply_size); },
       "stats-core, stats-radio, stats-packets, clear stats", 5},
  };
  // Taken from the array itself, so an added row is counted without further change.
  count = sizeof(ROWS) / sizeof(ROWS[0]);
  return ROWS;
}

// Uses the message's own timestamp as the time source. With the clock at 100, a sender at 100 is
// refused and one at 101 sets it to 102. The local console has timestamp 0, which is never later
// than the clock, so it gets the error reply and has to use "time" instead.
void CommonCLI::handleClockSync(CommandCall& k) {
  // The clock is set one second past the sender's time; a time whose next second wraps to 1970
  // would take it backwards.
  if (k.sender_timestamp > _rtc->getCurrentTime() && k.sender_timestamp != UINT32_MAX) {
    uint32_t t = k.sender_timestamp + 1;
    _rtc->setCurrentTime(t);
    clockText(k.reply, k.reply_size, "OK - clock set: ", t);
  } else {
    replyf(k.reply, k.reply_size, "ERR: clock cannot go backwards");
  }
}

void CommonCLI::handleStartOta(CommandCall& k) {
  // startOTAUpdate is given no buffer size, so it writes into a full-size local buffer, and replyf
  // then cuts the text to what the caller has room for.
  char board_reply[REPLY_SIZE] = {};
  if (_board->startOTAUpdate(_prefs->node_name, board_reply)) {
    board_reply[sizeof(board_reply) - 1] = 0;
    replyf(k.reply, k.reply_size, "%s", board_reply);
  } else {
    replyf(k.reply, k.reply_size, "Error");
  }
}

void CommonCLI::handleTime(CommandCall& k) {
  // Text that does not start with a digit parses as 0 and is refused below as a step backwards, so
  // it needs no error check of its own.
  uint32_t secs = _atoi(k.args);
  if (secs > _rtc->getCurrentTime()) {
    _rtc->setCurrentTime(secs);
    clockText(k.reply, k.reply_size, "OK - clock set: ", secs);
  } else {
    replyf(k.reply, k.reply_size, "(ERR: clock cannot go backwards)");
  }
}

void CommonCLI::handlePassword(CommandCall& k) {
  // Everything after "password " is taken, inner spaces included, and cut to the field's size. The
  // reply prints the stored field rather than the argument, so a cut password is seen as it now
  // stands.
  StrHelper::strncpy(_prefs->password, k.args, sizeof(_prefs->password));
  if (savePrefs()) {
    replyf(k.reply, k.reply_size, "password now: %s", _prefs->password);
  } else {
    saveFailedReply(k.reply, k.reply_size, PREFS_FILE); // the new password holds until a restart
  }
}

// The flag is cleared before the save, so after a failed save it is still off in memory while the
// file has not taken the change.
void CommonCLI::handlePowersavingOff(CommandCall& k) {
  _prefs->powersaving_enabled = 0;
  if (savePrefs()) {
    replyf(k.reply, k.reply_size, "off");
  } else {
    saveFailedReply(k.reply, k.reply_size, PREFS_FILE);
  }
}

void CommonCLI::handleCommand(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size) {
  if (reply == nullptr || reply_size == 0) return;
  // Commands that write no reply, such as "reboot", thus return an empty one instead of whatever
  // the buffer held before.
  reply[0] = 0;
  size_t count = 0;
  const CommandRow<CommonCLI>* rows = commands(count);
  // Timestamp 0 identifies the local console and opens the CONSOLE rows. For anyone else those
  // rows are skipped, so the answer is the same as for a command that does not exist.
  const CommandRow<CommonCLI>* row = findCommand(rows, count, command, sender_timestamp == 0);
  if (row == nullptr) {
    replyf(reply, reply_size, "Unknown command");
  } else {
    // A match guarantees that the line is at least as long as the name, so args stays inside it.
    // For "time 1800000000" it points at the first digit, because the row's name includes the
    // space. A name without a trailing space leaves args on whatever follows, a space included.
    CommandCall call{sender_timestamp, command, command + strlen(row->name), reply, reply_size};
    row->run(*this, call);
  }
  reply[reply_size - 1] = 0; // whatever a callback wrote stays within the buffer's terminator
}
