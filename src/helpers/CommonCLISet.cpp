// The set command: "set <key> <value>" changes one preference, applies it where the node can, and
// saves the preferences.

#include "helpers/CommonCLI.h"

#include <Utils.h>
#include <helpers/CommandText.h>
#include <helpers/TxtDataHelpers.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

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

} // namespace

void CommonCLI::setHopLimit(uint8_t& field, const char* value, char* reply, size_t reply_size) {
  uint8_t v = static_cast<uint8_t>(toInt(value));
  if (v > 64) {
    replyf(reply, reply_size, "Error, max 64");
    return;
  }
  field = v;
  savePrefs();
  replyf(reply, reply_size, "OK");
}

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

void CommonCLI::handleSetRadio(const char* args, char* reply, size_t reply_size) {
  const char* parts[4] = {"", "", "", ""};
  mesh::Utils::parseTextParts(copyToTmp(args), parts, 4, ',');
  float freq = toFloat(parts[0]);
  float bw = toFloat(parts[1]);
  uint8_t sf = static_cast<uint8_t>(toInt(parts[2]));
  uint8_t cr = static_cast<uint8_t>(toInt(parts[3]));
  if (freq >= 150.0f && freq <= 2500.0f && sf >= 5 && sf <= 12 && cr >= 5 && cr <= 8 && bw >= 7.0f &&
      bw <= 500.0f) {
    _prefs->sf = sf;
    _prefs->cr = cr;
    _prefs->freq = freq;
    _prefs->bw = bw;
    _callbacks->savePrefs(); // radio parameters skip the advert-interval rule
    replyf(reply, reply_size, "OK - reboot to apply");
  } else {
    replyf(reply, reply_size, "Error, invalid radio params");
  }
}

void CommonCLI::handleSetFemGain(bool lna, const char* value, char* reply, size_t reply_size) {
  const char* what = lna ? "RX" : "TX";
  if (!(lna ? _board->canControlLoRaFemLna() : _board->canControlLoRaFemPaGain())) {
    replyf(reply, reply_size, "Error: unsupported");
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
  savePrefs();
  replyf(reply, reply_size, "OK - LoRa FEM %s gain %s", what, on ? "on" : "off");
}

void CommonCLI::handleSetCmd(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size) {
  char* config = command + 4;
  NodePrefs* p = _prefs;
  // The value of key k: the rest of the command after the key.
  auto key = [&](const char* k) { return startsWith(config, k); };
  auto value = [&](const char* k) { return config + strlen(k); };

  if (key("dutycycle ")) {
    float d = toFloat(value("dutycycle "));
    if (!(d >= 1.0f && d <= 100.0f)) {
      replyf(reply, reply_size, "ERROR: dutycycle must be 1-100");
      return;
    }
    p->airtime_factor = 100.0f / d - 1.0f;
    savePrefs();
    dutyCycleText(reply, reply_size, "OK - ", p->airtime_factor);
  } else if (key("af ")) {
    float v = toFloat(value("af "));
    if (!(v >= 0 && v <= NodePrefs::MAX_AIRTIME_FACTOR)) {
      replyf(reply, reply_size, "Error, must be 0-99");
      return;
    }
    p->airtime_factor = v;
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("int.thresh ")) {
    p->interference_threshold = static_cast<uint8_t>(toInt(value("int.thresh ")));
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("cad ")) {
    p->cad_enabled = isOn(value("cad ")) ? 1 : 0;
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("agc.reset.interval ")) {
    p->agc_reset_interval = static_cast<uint8_t>(toInt(value("agc.reset.interval ")) / 4);
    savePrefs();
    replyf(reply, reply_size, "OK - interval rounded to %d", p->agc_reset_interval * 4);
  } else if (key("multi.acks ")) {
    p->multi_acks = static_cast<uint8_t>(toInt(value("multi.acks ")));
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("allow.read.only ")) {
    p->allow_read_only = isOn(value("allow.read.only ")) ? 1 : 0;
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("flood.advert.interval ")) {
    unsigned int h = _atoi(value("flood.advert.interval "));
    if ((h > 0 && h < 3) || h > 168) {
      replyf(reply, reply_size, "Error: interval range is 3-168 hours");
      return;
    }
    p->flood_advert_interval = static_cast<uint8_t>(h);
    _callbacks->updateFloodAdvertTimer();
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("advert.interval ")) {
    unsigned int m = _atoi(value("advert.interval "));
    if ((m > 0 && m < 60) || m > 240) {
      replyf(reply, reply_size, "Error: interval range is %d-240 minutes", 60);
      return;
    }
    p->advert_interval = static_cast<uint8_t>(m / 2);
    _callbacks->updateAdvertTimer();
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("guest.password ")) {
    StrHelper::strncpy(p->guest_password, value("guest.password "), sizeof(p->guest_password));
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("prv.key ")) {
    handleSetPrivateKey(value("prv.key "), reply, reply_size);
  } else if (key("name ")) {
    const char* v = value("name ");
    if (!isValidName(v)) {
      replyf(reply, reply_size, "Error, bad chars");
      return;
    }
    StrHelper::strncpy(p->node_name, v, sizeof(p->node_name));
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("repeat ")) {
    p->disable_fwd = isOff(value("repeat ")) ? 1 : 0;
    savePrefs();
    replyf(reply, reply_size, p->disable_fwd ? "OK - repeat is now OFF" : "OK - repeat is now ON");
  } else if (key("radio.rxgain ")) {
    bool on = isOn(value("radio.rxgain "));
    p->rx_boosted_gain = on ? 1 : 0;
    savePrefs();
    replyf(reply, reply_size, _callbacks->setRxBoostedGain(on) ? "OK" : "Error: unsupported");
  } else if (key("radio.fem.rxgain ")) {
    handleSetFemGain(true, value("radio.fem.rxgain "), reply, reply_size);
  } else if (key("radio.fem.txgain ")) {
    handleSetFemGain(false, value("radio.fem.txgain "), reply, reply_size);
  } else if (key("radio ")) {
    handleSetRadio(value("radio "), reply, reply_size);
  } else if (key("lat ")) {
    p->node_lat = strtod(value("lat "), nullptr);
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("lon ")) {
    p->node_lon = strtod(value("lon "), nullptr);
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("rxdelay ")) {
    float v = toFloat(value("rxdelay "));
    if (!(v >= 0 && v <= 20)) {
      replyf(reply, reply_size, "Error, must be 0-20");
      return;
    }
    p->rx_delay_base = v;
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("txdelay ")) {
    float v = toFloat(value("txdelay "));
    if (!(v >= 0 && v <= 2)) {
      replyf(reply, reply_size, "Error, must be 0-2");
      return;
    }
    p->tx_delay_factor = v;
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("flood.max.unscoped ")) {
    setHopLimit(p->flood_max_unscoped, value("flood.max.unscoped "), reply, reply_size);
  } else if (key("flood.max.advert ")) {
    setHopLimit(p->flood_max_advert, value("flood.max.advert "), reply, reply_size);
  } else if (key("flood.max ")) {
    setHopLimit(p->flood_max, value("flood.max "), reply, reply_size);
  } else if (key("direct.txdelay ")) {
    float v = toFloat(value("direct.txdelay "));
    if (!(v >= 0 && v <= 2)) {
      replyf(reply, reply_size, "Error, must be 0-2");
      return;
    }
    p->direct_tx_delay_factor = v;
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("owner.info ")) {
    const char* v = value("owner.info ");
    size_t n = 0;
    for (; v[n] != 0 && n < sizeof(p->owner_info) - 1; n++) p->owner_info[n] = v[n] == '|' ? '\n' : v[n];
    p->owner_info[n] = 0;
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("path.hash.mode ")) {
    uint8_t v = static_cast<uint8_t>(toInt(value("path.hash.mode ")));
    if (v > 2) {
      replyf(reply, reply_size, "Error, must be 0,1, or 2");
      return;
    }
    p->path_hash_mode = v;
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("loop.detect ")) {
    const char* v = value("loop.detect ");
    static const char* const LEVELS[] = {"off", "minimal", "moderate", "strict"};
    int level = -1;
    for (int i = 0; i < 4 && level < 0; i++) {
      if (startsWith(v, LEVELS[i])) level = i;
    }
    if (level < 0) {
      replyf(reply, reply_size, "Error, must be: off, minimal, moderate, or strict");
      return;
    }
    p->loop_detect = static_cast<uint8_t>(level);
    savePrefs();
    replyf(reply, reply_size, "OK");
  } else if (key("tx ")) {
    p->tx_power_dbm = static_cast<int8_t>(toInt(value("tx ")));
    savePrefs();
    _callbacks->setTxPower(p->tx_power_dbm);
    replyf(reply, reply_size, "OK");
  } else if (sender_timestamp == 0 && key("freq ")) {
    p->freq = toFloat(value("freq "));
    savePrefs();
    replyf(reply, reply_size, "OK - reboot to apply");
  } else if (key("adc.multiplier ")) {
    float v = toFloat(value("adc.multiplier "));
    p->adc_multiplier = v;
    if (_board->setAdcMultiplier(v)) {
      savePrefs();
      if (v == 0) {
        replyf(reply, reply_size, "OK - using default board multiplier");
      } else {
        replyf(reply, reply_size, "OK - multiplier set to %.3f", static_cast<double>(v));
      }
    } else {
      p->adc_multiplier = 0;
      replyf(reply, reply_size, "Error: unsupported");
    }
  } else {
    replyf(reply, reply_size, "unknown config: %.142s", config);
  }
}
