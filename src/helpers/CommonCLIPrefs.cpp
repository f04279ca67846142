// Loading and saving of the preferences: "/prefs.json", and the one-time migration of the older
// fixed binary record "/com_prefs".

#include "helpers/CommonCLI.h"

#include <helpers/AtomicFileWriter.h>

#include <cmath>
#include <cstring>

namespace {

template <typename T> void clampTo(T& v, T lo, T hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
}

// A value that is not a number is taken as the lower bound.
void clampFloat(float& v, float lo, float hi) {
  if (!(v >= lo)) v = lo;
  if (v > hi) v = hi;
}

void atMost(uint8_t& v, uint8_t hi) {
  if (v > hi) v = hi;
}

void flag(uint8_t& v) {
  v = v != 0 ? 1 : 0;
}

// Reads fields of the legacy record in file order out of the bytes that were present.
class LegacyReader {
 public:
  LegacyReader(const uint8_t* buf, size_t len) : _buf(buf), _len(len) {}

  // Each copies the field only when all of its bytes are present.
  template <typename T> void number(size_t offset, T& field) {
    if (offset + sizeof(T) > _len) return;
    uint8_t le[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); i++) le[i] = _buf[offset + i]; // the file is little-endian
    memcpy(&field, le, sizeof(T));
  }
  void text(size_t offset, char* field, size_t size) {
    if (offset + size > _len) return;
    memcpy(field, _buf + offset, size);
    field[size - 1] = 0;
  }

 private:
  const uint8_t* _buf;
  size_t _len;
};

} // namespace

void CommonCLI::loadPrefsInt(fs::FS* fs, const char* filename) {
  if (fs == nullptr || !fs->exists(filename)) return;
  File f = fs->open(filename, "r");
  if (!f) return;
  uint8_t buf[LEGACY_PREFS_SIZE];
  size_t len = f.read(buf, sizeof(buf));
  f.close();

  NodePrefs* p = _prefs;
  LegacyReader r(buf, len);
  r.number(0, p->airtime_factor);
  r.text(4, p->node_name, sizeof(p->node_name));
  r.number(40, p->node_lat);
  r.number(48, p->node_lon);
  r.text(56, p->password, sizeof(p->password));
  r.number(72, p->freq);
  r.number(76, p->tx_power_dbm);
  r.number(77, p->disable_fwd);
  r.number(78, p->advert_interval);
  r.number(80, p->rx_delay_base);
  r.number(84, p->tx_delay_factor);
  r.text(88, p->guest_password, sizeof(p->guest_password));
  r.number(104, p->direct_tx_delay_factor);
  r.number(112, p->sf);
  r.number(113, p->cr);
  r.number(114, p->allow_read_only);
  r.number(115, p->multi_acks);
  r.number(116, p->bw);
  r.number(120, p->agc_reset_interval);
  r.number(121, p->path_hash_mode);
  r.number(122, p->loop_detect);
  r.number(124, p->flood_max);
  r.number(125, p->flood_advert_interval);
  r.number(126, p->interference_threshold);
  r.number(127, p->bridge_enabled);
  r.number(128, p->bridge_delay);
  r.number(130, p->bridge_pkt_src);
  r.number(131, p->bridge_baud);
  r.number(135, p->bridge_channel);
  r.text(136, p->bridge_secret, sizeof(p->bridge_secret));
  r.number(152, p->powersaving_enabled);
  r.number(156, p->gps_enabled);
  r.number(157, p->gps_interval);
  r.number(161, p->advert_loc_policy);
  r.number(162, p->discovery_mod_timestamp);
  r.number(166, p->adc_multiplier);
  r.text(170, p->owner_info, sizeof(p->owner_info));
  r.number(290, p->rx_boosted_gain);
  r.number(291, p->flood_max_unscoped);
  r.number(292, p->flood_max_advert);
  r.number(293, p->radio_fem_rxgain);
  r.number(294, p->cad_enabled);

  // The limits of the legacy record. The ranges NodePrefs::sanitize() gives every loaded file (the
  // delay factors, sf, cr, path hash mode, a finite airtime factor of 0 or more) are left to it; it
  // runs right after this.
  if (p->airtime_factor > 9) p->airtime_factor = 9;
  clampFloat(p->freq, 150, 2500);
  clampFloat(p->bw, 7.8f, 500);
  clampTo<int8_t>(p->tx_power_dbm, -9, 30);
  flag(p->multi_acks);
  clampFloat(p->adc_multiplier, 0, 10);
  flag(p->bridge_enabled);
  if (p->bridge_delay > 10000) p->bridge_delay = 10000;
  flag(p->bridge_pkt_src);
  clampTo<uint32_t>(p->bridge_baud, 9600, 115200);
  atMost(p->bridge_channel, 14);
  flag(p->powersaving_enabled);
  flag(p->gps_enabled);
  atMost(p->advert_loc_policy, 2);
  flag(p->rx_boosted_gain);
  flag(p->radio_fem_rxgain);
  flag(p->radio_fem_txgain);
  flag(p->cad_enabled);
}

void CommonCLI::loadPrefs(fs::FS* fs) {
  if (fs == nullptr) return;
  AtomicFileWriter::removeLeftover(*fs, PREFS_FILE);
  if (fs->exists(PREFS_FILE)) {
    File f = fs->open(PREFS_FILE, "r");
    if (f) {
      _prefs->loadSerial(f);
      f.close();
    }
    _prefs->sanitize();
  } else if (fs->exists(LEGACY_PREFS_FILE)) {
    loadPrefsInt(fs, LEGACY_PREFS_FILE);
    _prefs->sanitize();
    savePrefs(fs);
  }
}

bool CommonCLI::savePrefs(fs::FS* fs) {
  if (fs == nullptr) return false;
  // What is saved is what the next start reads: values outside their ranges are brought in first.
  _prefs->sanitize();
  AtomicFileWriter out(*fs, PREFS_FILE, true);
  if (!out.isOpen()) return false;
  if (!_prefs->saveSerial(out)) return false;
  return out.commit();
}

void CommonCLI::savePrefs() {
  if (_prefs->advert_interval * 2 < 60) _prefs->advert_interval = 0;
  _callbacks->savePrefs();
}
