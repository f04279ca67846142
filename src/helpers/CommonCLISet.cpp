// The set command: "set <key> <value>" changes one preference, applies it where the node can, and
// saves the preferences. The settings table says how each key is read, checked and answered.

#include "helpers/CommonCLI.h"

#include <Utils.h>
#include <helpers/CommandText.h>
#include <helpers/SettingsTable.h>
#include <helpers/TxtDataHelpers.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

int toInt(const char* s) {
  return static_cast<int>(strtol(s, nullptr, 10));
}
// Read as a double, then rounded to the float the setting holds.
float toFloat(const char* s) {
  return static_cast<float>(strtod(s, nullptr));
}
bool isOn(const char* value) {
  return strncmp(value, "on", 2) == 0;
}
bool isOff(const char* value) {
  return strncmp(value, "off", 3) == 0;
}

// The level whose name the value starts with, or -1.
int levelOf(const char* value) {
  for (int i = 0; i < 4; i++) {
    if (startsWith(value, LEVEL_NAMES[i])) return i;
  }
  return -1;
}

// An INT row's value; false when the row refuses it.
bool storeInt(const Setting& row, NodePrefs& p, const char* value) {
  // Off or a range is checked as read, so that neither a sign nor a large number slips into it.
  if (row.bound == Bound::OFF_OR_RANGE) {
    long shown = strtol(value, nullptr, 10);
    if (shown != 0 && !(shown >= row.lo && shown <= row.hi)) return false;
  }
  // Otherwise stored as the low bits of what was read, then checked (unless the row checks
  // what was read).
  long v = toInt(value) / row.scale;
  long as_read = strtol(value, nullptr, 10) / row.scale;
  bool ok = true;
  withNumber(row, p, [&](auto& field) {
    auto stored = static_cast<std::remove_reference_t<decltype(field)>>(v);
    double checked = row.as_read ? double(as_read) : double(stored);
    ok = row.bound != Bound::RANGE || (checked >= row.lo && checked <= row.hi);
    if (ok) field = stored;
  });
  return ok;
}

// A UINT row's value, checked in the operator's units, then stored; false when the row refuses it.
bool storeUint(const Setting& row, NodePrefs& p, const char* value) {
  unsigned int v = _atoi(value);
  if (row.bound == Bound::OFF_OR_RANGE && ((v > 0 && v < row.lo) || v > row.hi)) return false;
  unsigned int stored = v / static_cast<unsigned int>(row.scale);
  withNumber(row, p,
             [&](auto& field) { field = static_cast<std::remove_reference_t<decltype(field)>>(stored); });
  return true;
}

// A LINES row's value: each '|' starts a new line; cut to the field.
void storeLines(const Setting& row, NodePrefs& p, const char* value) {
  char* out = static_cast<char*>(row.field.at(p));
  size_t n = 0;
  for (; value[n] != 0 && n < row.field.size - 1; n++) out[n] = value[n] == '|' ? '\n' : value[n];
  out[n] = 0;
}

// A CHOICE row's value: the index of the row's name it is; false when it is none of them.
bool storeChoice(const Setting& row, NodePrefs& p, const char* value) {
  for (uint8_t i = 0; i < row.name_count; i++) {
    if (strcmp(value, row.names[i]) != 0) continue;
    fieldIn<uint8_t>(row, p) = i;
    return true;
  }
  return false;
}

} // namespace

void CommonCLI::handleSetPrivateKey(const char* hex, char* reply, size_t reply_size) {
  uint8_t prv[PRV_KEY_SIZE];
  if (strlen(hex) != 2 * PRV_KEY_SIZE || !allHexDigits(hex) ||
      !mesh::Utils::fromHex(prv, PRV_KEY_SIZE, hex) || !mesh::LocalIdentity::validatePrivateKey(prv)) {
    replyf(reply, reply_size, "Error, bad key");
    return;
  }
  mesh::LocalIdentity new_id;
  new_id.readFrom(prv, PRV_KEY_SIZE);
  if (!_callbacks->saveIdentity(new_id)) {
    replyf(reply, reply_size, "Error, key not saved");
    return;
  }
  char pub_hex[2 * PUB_KEY_SIZE + 1];
  mesh::Utils::toHex(pub_hex, new_id.pub_key, PUB_KEY_SIZE);
  replyf(reply, reply_size, "OK, reboot to apply! New pubkey: %s", pub_hex);
}

void CommonCLI::handleSetRadio(const Setting& row, const char* args, char* reply, size_t reply_size) {
  const char* parts[4] = {"", "", "", ""};
  mesh::Utils::parseTextParts(copyToTmp(args), parts, 4, ',');
  float freq = toFloat(parts[0]);
  float bw = toFloat(parts[1]);
  uint8_t sf = static_cast<uint8_t>(toInt(parts[2]));
  uint8_t cr = static_cast<uint8_t>(toInt(parts[3]));
  if (!validRadioParams(freq, bw, sf, cr)) {
    replyf(reply, reply_size, "%s", row.error);
    return;
  }
  _prefs->sf = sf;
  _prefs->cr = cr;
  _prefs->freq = freq;
  _prefs->bw = bw;
  // Radio parameters skip the advert-interval rule.
  if (_callbacks->savePrefs()) {
    replyf(reply, reply_size, "%s", row.ok);
  } else {
    saveFailedReply(reply, reply_size, PREFS_FILE);
  }
}

void CommonCLI::handleSetFemGain(bool lna, const char* value, char* reply, size_t reply_size) {
  const char* what = lna ? "RX" : "TX";
  if (!(lna ? _board->canControlLoRaFemLna() : _board->canControlLoRaFemPaGain())) {
    replyf(reply, reply_size, "%s", UNSUPPORTED_REPLY);
    return;
  }
  bool on;
  if (isOn(value)) {
    on = true;
  } else if (isOff(value)) {
    on = false;
  } else {
    replyf(reply, reply_size, "Error: state must be on or off");
    return;
  }
  bool applied = lna ? _board->setLoRaFemLnaEnabled(on) : _board->setLoRaFemPaGainEnabled(on);
  if (!applied) {
    replyf(reply, reply_size, "Error: failed to apply LoRa FEM %s gain", what);
    return;
  }
  (lna ? _prefs->radio_fem_rxgain : _prefs->radio_fem_txgain) = on ? 1 : 0;
  if (!savePrefs()) {
    saveFailedReply(reply, reply_size, PREFS_FILE);
    return;
  }
  replyf(reply, reply_size, "OK - LoRa FEM %s gain %s", what, on ? "on" : "off");
}

void CommonCLI::handleSetAdcMultiplier(const char* value, char* reply, size_t reply_size) {
  float v = toFloat(value);
  _prefs->adc_multiplier = v;
  if (!_board->setAdcMultiplier(v)) {
    _prefs->adc_multiplier = 0;
    replyf(reply, reply_size, "%s", UNSUPPORTED_REPLY);
    return;
  }
  if (!savePrefs()) {
    saveFailedReply(reply, reply_size, PREFS_FILE);
  } else if (v == 0) {
    replyf(reply, reply_size, "OK - using default board multiplier");
  } else {
    replyf(reply, reply_size, "OK - multiplier set to %.3f", static_cast<double>(v));
  }
}

void CommonCLI::handleSetCustom(const Setting& row, const char* value, char* reply, size_t reply_size) {
  switch (row.id) {
  case SettingId::DUTY_CYCLE: {
    float d = toFloat(value);
    if (!(d >= row.lo && d <= row.hi)) {
      replyf(reply, reply_size, "%s", row.error);
      return;
    }
    _prefs->airtime_factor = 100.0f / d - 1.0f;
    if (savePrefs()) {
      dutyCycleText(reply, reply_size, "OK - ", _prefs->airtime_factor);
    } else {
      saveFailedReply(reply, reply_size, PREFS_FILE);
    }
    break;
  }
  case SettingId::PRIVATE_KEY:
    handleSetPrivateKey(value, reply, reply_size);
    break;
  case SettingId::RADIO:
    handleSetRadio(row, value, reply, reply_size);
    break;
  case SettingId::FEM_RX_GAIN:
  case SettingId::FEM_TX_GAIN:
    handleSetFemGain(row.id == SettingId::FEM_RX_GAIN, value, reply, reply_size);
    break;
  case SettingId::ADC_MULTIPLIER:
    handleSetAdcMultiplier(value, reply, reply_size);
    break;
  default:
    break;
  }
}

// Reads the value into the row's field if the row accepts it; false (with the row's error) if not.
bool CommonCLI::storeSetting(const Setting& row, const char* value, char* reply, size_t reply_size) {
  NodePrefs& p = *_prefs;
  bool ok = true;
  switch (row.form) {
  case SettingForm::INT:
    ok = storeInt(row, p, value);
    break;
  case SettingForm::UINT:
    ok = storeUint(row, p, value);
    break;
  case SettingForm::FLOAT: {
    float v = toFloat(value);
    ok = row.bound != Bound::RANGE || (std::isfinite(v) && v >= row.lo && v <= row.hi);
    if (ok) fieldIn<float>(row, p) = v;
    break;
  }
  case SettingForm::DOUBLE:
    fieldIn<double>(row, p) = strtod(value, nullptr);
    break;
  case SettingForm::ON_FLAG:
    fieldIn<uint8_t>(row, p) = isOn(value) ? 1 : 0;
    break;
  case SettingForm::OFF_FLAG:
    fieldIn<uint8_t>(row, p) = isOff(value) ? 1 : 0;
    break;
  case SettingForm::NAME:
    ok = isValidName(value);
    if (ok) StrHelper::strncpy(static_cast<char*>(row.field.at(p)), value, row.field.size);
    break;
  case SettingForm::TEXT:
    StrHelper::strncpy(static_cast<char*>(row.field.at(p)), value, row.field.size);
    break;
  case SettingForm::LINES:
    storeLines(row, p, value);
    break;
  case SettingForm::CHOICE:
    ok = storeChoice(row, p, value);
    break;
  case SettingForm::LEVEL: {
    int level = levelOf(value);
    ok = level >= 0;
    if (ok) fieldIn<uint8_t>(row, p) = static_cast<uint8_t>(level);
    break;
  }
  default:
    return false;
  }
  if (!ok) replyf(reply, reply_size, "%s", row.error);
  return ok;
}

// What a change needs beyond the stored value; false when the node could not apply it (a file the
// node could not bring in line is named in failed_file).
bool CommonCLI::applySetting(Apply apply, const char** failed_file) {
  switch (apply) {
  case Apply::ADVERT_TIMER:
    _callbacks->updateAdvertTimer();
    return true;
  case Apply::FLOOD_ADVERT_TIMER:
    _callbacks->updateFloodAdvertTimer();
    return true;
  case Apply::TX_POWER:
    _callbacks->setTxPower(_prefs->tx_power_dbm);
    return true;
  case Apply::RX_BOOSTED_GAIN:
    return _callbacks->setRxBoostedGain(_prefs->rx_boosted_gain != 0);
  case Apply::ROOM_POSTS:
    *failed_file = _callbacks->applyRoomPostSettings();
    return *failed_file == nullptr;
  case Apply::NONE:
    break;
  }
  return true;
}

void CommonCLI::handleSetCmd(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size) {
  const char* config = command + 4;
  const Setting* row = findSetting(config, true, sender_timestamp == 0);
  if (row == nullptr) {
    replyf(reply, reply_size, "unknown config: %.142s", config);
    return;
  }
  const char* value = config + strlen(row->key) + 1;
  if (row->form == SettingForm::CUSTOM) {
    handleSetCustom(*row, value, reply, reply_size);
    return;
  }
  if (!storeSetting(*row, value, reply, reply_size)) return;
  // Timers are re-armed from the stored interval before the save, as the node has always done.
  // A change that could not be saved still holds until a restart, applied as usual; the reply says
  // which file it is missing from.
  const char* failed_file = nullptr;
  bool timer = row->apply == Apply::ADVERT_TIMER || row->apply == Apply::FLOOD_ADVERT_TIMER;
  if (timer) applySetting(row->apply, &failed_file);
  if (row->inRoomFile() ? !_callbacks->saveRoomPrefs() : !savePrefs()) {
    failed_file = row->inRoomFile() ? ROOM_PREFS_FILE : PREFS_FILE;
  }
  const char* apply_failed = nullptr;
  bool applied = timer || applySetting(row->apply, &apply_failed);
  if (failed_file == nullptr) failed_file = apply_failed;
  if (failed_file != nullptr) {
    saveFailedReply(reply, reply_size, failed_file);
    return;
  }
  if (!applied) {
    replyf(reply, reply_size, "%s", UNSUPPORTED_REPLY);
    return;
  }
  if (row->ok_shows_value) {
    replyf(reply, reply_size, "%s%ld", row->ok, integerIn(*row, *_prefs) * row->scale);
  } else if (row->ok_if_zero != nullptr && integerIn(*row, *_prefs) == 0) {
    replyf(reply, reply_size, "%s", row->ok_if_zero);
  } else {
    replyf(reply, reply_size, "%s", row->ok);
  }
}
