#include "helpers/CommonCLI.h"

#include <Utils.h>
#include <helpers/AdvertDataHelpers.h>
#include <helpers/BufStream.h>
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

constexpr const char* PASSWORD_COMMAND = "password ";

// "%02d:%02d - %d/%d/%d UTC" after a prefix.
void clockText(char* reply, size_t reply_size, const char* prefix, uint32_t t) {
  UtcDateTime dt = toUtcDateTime(t);
  replyf(reply, reply_size, "%s%02d:%02d - %d/%d/%d UTC", prefix, dt.hour, dt.minute, dt.day, dt.month,
         dt.year);
}

// A coordinate the advert encoder can scale to millionths of a degree within 32 bits.
double advertCoordinate(double v) {
  if (!std::isfinite(v)) return 0;
  return v < -2147.0 ? -2147.0 : (v > 2147.0 ? 2147.0 : v);
}

} // namespace

void CommonCLI::logForm(const char* command, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return;
  size_t shown = strlen(command);
  bool withheld = false;
  if (startsWith(command, PASSWORD_COMMAND)) {
    shown = strlen(PASSWORD_COMMAND) - 1;
    withheld = true;
  } else if (startsWith(command, "set ")) {
    const char* config = command + 4;
    const Setting* row = findSetting(config, true, true);
    if (row == nullptr) {
      size_t key_len = strcspn(config, " ");
      withheld = config[key_len] != 0;
      shown = 4 + key_len;
    } else if (row->isSecret()) {
      shown = 4 + strlen(row->key);
      withheld = true;
    }
  }
  if (shown > out_size - 1) shown = out_size - 1;
  snprintf(out, out_size, "%.*s%s", static_cast<int>(shown), command, withheld ? " ..." : "");
}

char* CommonCLI::copyToTmp(const char* text) {
  StrHelper::strncpy(tmp, text, sizeof(tmp));
  return tmp;
}

uint8_t CommonCLI::buildAdvertData(uint8_t node_type, uint8_t* app_data) {
  if (_prefs->advert_loc_policy == 0) {
    AdvertDataBuilder builder(node_type, _prefs->node_name);
    return builder.encodeTo(app_data);
  }
  double lat = _prefs->advert_loc_policy == 1 ? _sensors->node_lat : _prefs->node_lat;
  double lon = _prefs->advert_loc_policy == 1 ? _sensors->node_lon : _prefs->node_lon;
  AdvertDataBuilder builder(node_type, _prefs->node_name, advertCoordinate(lat), advertCoordinate(lon));
  return builder.encodeTo(app_data);
}

void CommonCLI::handleNeighborRemove(const char* hex, char* reply, size_t reply_size) {
  size_t len = strlen(hex);
  uint8_t prefix[PUB_KEY_SIZE];
  int prefix_len = static_cast<int>(len / 2);
  if (len > 2 * PUB_KEY_SIZE || prefix_len == 0 || !allHexDigits(hex) ||
      !mesh::Utils::fromHex(prefix, prefix_len, hex)) {
    replyf(reply, reply_size, "ERR: bad pubkey");
    return;
  }
  _callbacks->removeNeighbor(prefix, prefix_len);
  replyf(reply, reply_size, "OK");
}

void CommonCLI::handleTempRadio(const char* args, char* reply, size_t reply_size) {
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
  const char* parts[2] = {"", "null"};
  mesh::Utils::parseTextParts(copyToTmp(args), parts, 2, ' ');
  bool ok = _sensors->setSettingValue(parts[0], parts[1]);
  replyf(reply, reply_size, ok ? "ok" : "can't find custom var");
}

void CommonCLI::handleSensorList(const char* command, char* reply, size_t reply_size) {
  int start = strlen(command) > 11 ? static_cast<int>(_atoi(command + 12)) : 0;
  int n = _sensors->getNumSettings();
  if (start < 0 || start >= n) {
    replyf(reply, reply_size, "no custom var");
    return;
  }
  BufStream out(reply, reply_size);
  out.printf("%d vars\n", n);
  int i = start;
  for (; i < n; i++) {
    if (i > start && out.length() > 133) break;
    const char* name = _sensors->getSettingName(i);
    const char* value = _sensors->getSettingValue(i);
    out.printf("%s=%s\n", name != nullptr ? name : "", value != nullptr ? value : "");
  }
  if (i < n) {
    out.printf("... next:%d", i);
  } else if (out.length() > 0 && reply[out.length() - 1] == '\n') {
    reply[out.length() - 1] = 0;
  }
}

void CommonCLI::handleCommand(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size) {
  if (reply == nullptr || reply_size == 0) return;
  reply[0] = 0;
  bool local = sender_timestamp == 0;

  if (startsWith(command, "poweroff") || startsWith(command, "shutdown")) {
    _board->powerOff();
  } else if (startsWith(command, "reboot")) {
    _board->reboot();
  } else if (startsWith(command, "clkreboot")) {
    _rtc->setCurrentTime(1715770351); // 2024-05-15 10:52:31 UTC
    _board->reboot();
  } else if (startsWithWord(command, "advert.zerohop")) {
    _callbacks->sendSelfAdvertisement(1500, false);
    replyf(reply, reply_size, "OK - zerohop advert sent");
  } else if (startsWith(command, "advert")) {
    _callbacks->sendSelfAdvertisement(1500, true);
    replyf(reply, reply_size, "OK - Advert sent");
  } else if (startsWith(command, "clock sync")) {
    // The clock is set one second past the sender's time; a time whose next second wraps to 1970
    // would take it backwards.
    if (sender_timestamp > _rtc->getCurrentTime() && sender_timestamp != UINT32_MAX) {
      uint32_t t = sender_timestamp + 1;
      _rtc->setCurrentTime(t);
      clockText(reply, reply_size, "OK - clock set: ", t);
    } else {
      replyf(reply, reply_size, "ERR: clock cannot go backwards");
    }
  } else if (startsWith(command, "start ota")) {
    char board_reply[REPLY_SIZE] = {};
    if (_board->startOTAUpdate(_prefs->node_name, board_reply)) {
      board_reply[sizeof(board_reply) - 1] = 0;
      replyf(reply, reply_size, "%s", board_reply);
    } else {
      replyf(reply, reply_size, "Error");
    }
  } else if (startsWith(command, "clock")) {
    clockText(reply, reply_size, "", _rtc->getCurrentTime());
  } else if (startsWith(command, "time ")) {
    uint32_t secs = _atoi(command + 5);
    if (secs > _rtc->getCurrentTime()) {
      _rtc->setCurrentTime(secs);
      clockText(reply, reply_size, "OK - clock set: ", secs);
    } else {
      replyf(reply, reply_size, "(ERR: clock cannot go backwards)");
    }
  } else if (startsWith(command, "neighbors")) {
    _callbacks->formatNeighborsReply(reply, reply_size);
  } else if (startsWith(command, "neighbor.remove ")) {
    handleNeighborRemove(command + 16, reply, reply_size);
  } else if (startsWith(command, "tempradio ")) {
    handleTempRadio(command + 10, reply, reply_size);
  } else if (startsWith(command, PASSWORD_COMMAND)) {
    StrHelper::strncpy(_prefs->password, command + strlen(PASSWORD_COMMAND), sizeof(_prefs->password));
    if (savePrefs()) {
      replyf(reply, reply_size, "password now: %s", _prefs->password);
    } else {
      saveFailedReply(reply, reply_size, PREFS_FILE); // the new password holds until a restart
    }
  } else if (startsWith(command, "clear stats")) {
    _callbacks->clearStats();
    replyf(reply, reply_size, "(OK - stats reset)");
  } else if (startsWith(command, "get ")) {
    handleGetCmd(sender_timestamp, command, reply, reply_size);
  } else if (startsWith(command, "set ")) {
    handleSetCmd(sender_timestamp, command, reply, reply_size);
  } else if (local && strcmp(command, "erase") == 0) {
    replyf(reply, reply_size, "File system erase: %s", _callbacks->formatFileSystem() ? "OK" : "Err");
  } else if (startsWith(command, "ver")) {
    replyf(reply, reply_size, "%s (Build: %s)", _callbacks->getFirmwareVer(), _callbacks->getBuildDate());
  } else if (startsWith(command, "board")) {
    replyf(reply, reply_size, "%s", _board->getManufacturerName());
  } else if (startsWith(command, "sensor get ")) {
    const char* value = _sensors->getSettingByKey(command + 11);
    if (value != nullptr)
      replyf(reply, reply_size, "> %s", value);
    else
      replyf(reply, reply_size, "null");
  } else if (startsWith(command, "sensor set ")) {
    handleSensorSet(command + 11, reply, reply_size);
  } else if (startsWith(command, "sensor list")) {
    handleSensorList(command, reply, reply_size);
  } else if (startsWith(command, "region")) {
    handleRegionCmd(command, reply, reply_size);
  } else if (startsWith(command, "powersaving on")) {
    replyf(reply, reply_size, "Board not supported");
  } else if (startsWith(command, "powersaving off")) {
    _prefs->powersaving_enabled = 0;
    if (savePrefs()) {
      replyf(reply, reply_size, "off");
    } else {
      saveFailedReply(reply, reply_size, PREFS_FILE);
    }
  } else if (startsWith(command, "powersaving")) {
    replyf(reply, reply_size, "%s", _prefs->powersaving_enabled ? "on" : "off");
  } else if (startsWith(command, "log start")) {
    _callbacks->setLoggingOn(true);
    replyf(reply, reply_size, "   logging on");
  } else if (startsWith(command, "log stop")) {
    _callbacks->setLoggingOn(false);
    replyf(reply, reply_size, "   logging off");
  } else if (startsWith(command, "log erase")) {
    _callbacks->eraseLogFile();
    replyf(reply, reply_size, "   log erased");
  } else if (local && startsWith(command, "log")) {
    _callbacks->dumpLogFile();
    replyf(reply, reply_size, "   EOF");
  } else if (local && startsWithWord(command, "stats-packets")) {
    _callbacks->formatPacketStatsReply(reply, reply_size);
  } else if (local && startsWithWord(command, "stats-radio")) {
    _callbacks->formatRadioStatsReply(reply, reply_size);
  } else if (local && startsWithWord(command, "stats-core")) {
    _callbacks->formatStatsReply(reply, reply_size);
  } else {
    replyf(reply, reply_size, "Unknown command");
  }
  reply[reply_size - 1] = 0; // whatever a callback wrote stays within the buffer's terminator
}
