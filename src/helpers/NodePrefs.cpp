#include "helpers/NodePrefs.h"

#include <BuildInfo.h>
#include <helpers/TxtDataHelpers.h>

#include <cmath>
#include <cstring>

NodePrefs::NodePrefs()
    : airtime_factor(0), node_name{}, node_lat(0), node_lon(0), password{}, freq(0), tx_power_dbm(0),
      disable_fwd(0), advert_interval(0), flood_advert_interval(0), rx_delay_base(0),
      tx_delay_factor(0), guest_password{}, direct_tx_delay_factor(0), guard(0), sf(0), cr(0),
      allow_read_only(0), multi_acks(0), bw(0), flood_max(0), flood_max_unscoped(0), flood_max_advert(0),
      interference_threshold(0), agc_reset_interval(0), bridge_enabled(0), bridge_delay(0), bridge_pkt_src(0),
      bridge_baud(0), bridge_channel(0), bridge_secret{}, powersaving_enabled(0), gps_enabled(0),
      gps_interval(0), advert_loc_policy(0), discovery_mod_timestamp(0), adc_multiplier(0), owner_info{},
      rx_boosted_gain(0), radio_fem_rxgain(0), radio_fem_txgain(0), path_hash_mode(0), loop_detect(0),
      cad_enabled(0), extra_sf{}, radio(this), bridge(this), gps(this), power(this), repeat(this),
      room(this) {}

void NodePrefs::setRoomServerDefaults() {
  airtime_factor = 1.0f;
  rx_delay_base = 0.0f;
  tx_delay_factor = 0.5f;
  direct_tx_delay_factor = 0.2f;
  StrHelper::strncpy(node_name, "Room", sizeof(node_name));
  node_lat = 0;
  node_lon = 0;
  StrHelper::strncpy(password, VARNHOLT_DEFAULT_ADMIN_PASSWORD, sizeof(password));
  StrHelper::strncpy(guest_password, VARNHOLT_DEFAULT_GUEST_PASSWORD, sizeof(guest_password));
  freq = DEFAULT_FREQ_MHZ;
  sf = 8;
  bw = DEFAULT_BW_KHZ;
  cr = 5;
  tx_power_dbm = 22;
  disable_fwd = 1;
  advert_interval = 1;
  flood_advert_interval = 47;
  flood_max = 64;
  flood_max_unscoped = 64;
  flood_max_advert = 8;
  interference_threshold = 0;
  cad_enabled = 0;
  gps_enabled = 0;
  gps_interval = 0;
  advert_loc_policy = 2;
  rx_boosted_gain = 1;
  radio_fem_rxgain = 1;
  radio_fem_txgain = 0;
}

namespace {

template <typename T> T clampTo(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// A coordinate the advert encoder can scale to millionths of a degree within 32 bits.
double safeCoordinate(double v) {
  return std::isfinite(v) ? clampTo(v, -2147.0, 2147.0) : 0.0;
}

// A delay factor that is finite and within 0..max (a value at or below 0 means "no delay").
float safeFactor(float v, float max) {
  return std::isfinite(v) ? clampTo(v, 0.0f, max) : 0.0f;
}

// A setting kept within lo..hi; a value that is not finite takes the fallback.
float within(float v, float lo, float hi, float fallback) {
  return std::isfinite(v) ? clampTo(v, lo, hi) : fallback;
}

} // namespace

void NodePrefs::sanitize() {
  // Every float stays where the file's fixed-point text can hold it, so a save reads back as saved.
  airtime_factor = within(airtime_factor, 0.0f, MAX_AIRTIME_FACTOR, 1.0f);
  freq = within(freq, MIN_FREQ_MHZ, MAX_FREQ_MHZ, DEFAULT_FREQ_MHZ);
  bw = within(bw, MIN_BW_KHZ, MAX_BW_KHZ, DEFAULT_BW_KHZ);
  adc_multiplier = within(adc_multiplier, 0.0f, MAX_ADC_MULTIPLIER, 0.0f);
  sf = clampTo<uint8_t>(sf, 5, 12);
  cr = clampTo<uint8_t>(cr, 5, 8);
  if (path_hash_mode > 2) path_hash_mode = 2;
  node_lat = safeCoordinate(node_lat);
  node_lon = safeCoordinate(node_lon);
  if (multi_acks > 15) multi_acks = 15;
  // The delay formulas take these as factors of airtime; keep them where the set commands allow.
  rx_delay_base = safeFactor(rx_delay_base, 20.0f);
  tx_delay_factor = safeFactor(tx_delay_factor, 2.0f);
  direct_tx_delay_factor = safeFactor(direct_tx_delay_factor, 2.0f);
  // Strings read from outside are always terminated within their arrays.
  node_name[sizeof(node_name) - 1] = 0;
  password[sizeof(password) - 1] = 0;
  guest_password[sizeof(guest_password) - 1] = 0;
  bridge_secret[sizeof(bridge_secret) - 1] = 0;
  owner_info[sizeof(owner_info) - 1] = 0;
}

void NodePrefs::structure() {
  def("name", node_name, sizeof(node_name));
  def("pass", password, sizeof(password));
  def("guest", guest_password, sizeof(guest_password));
  def("owner", owner_info, sizeof(owner_info));
  def("adv_int", advert_interval);
  def("f_adv_int", flood_advert_interval);
  def("lat", node_lat);
  def("lon", node_lon);
  def("radio", radio);
  def("bridge", bridge);
  def("gps", gps);
  def("repeat", repeat);
  def("room", room);
  def("power", power);
}

void NodePrefs::RadioPrefs::structure() {
  def("freq", _parent->freq);
  def("bw", _parent->bw);
  def("sf", _parent->sf);
  def("cr", _parent->cr);
  def("cad", _parent->cad_enabled);
  def("int_thr", _parent->interference_threshold);
  def("rxgain", _parent->rx_boosted_gain);
  def("fem_rxgain", _parent->radio_fem_rxgain);
  def("fem_txgain", _parent->radio_fem_txgain);
  def("tx", _parent->tx_power_dbm);
  def("af", _parent->airtime_factor);
  def("rxdelay", _parent->rx_delay_base);
  def("f_txdelay", _parent->tx_delay_factor);
  def("d_txdelay", _parent->direct_tx_delay_factor);
  def("agc_int", _parent->agc_reset_interval);
  def("hash_mode", _parent->path_hash_mode);
  def("multi_ack", _parent->multi_acks);
}

void NodePrefs::BridgePrefs::structure() {
  def("en", _parent->bridge_enabled);
  def("delay", _parent->bridge_delay);
  def("src", _parent->bridge_pkt_src);
  def("baud", _parent->bridge_baud);
  def("ch", _parent->bridge_channel);
  def("secret", _parent->bridge_secret, sizeof(_parent->bridge_secret));
}

void NodePrefs::GPSPrefs::structure() {
  def("en", _parent->gps_enabled);
  def("int", _parent->gps_interval);
  def("adv_loc", _parent->advert_loc_policy);
}

void NodePrefs::PowerPrefs::structure() {
  def("adc_mult", _parent->adc_multiplier);
  def("pwr_sav_en", _parent->powersaving_enabled);
}

void NodePrefs::RepeatPrefs::structure() {
  def("disable", _parent->disable_fwd);
  def("f_max", _parent->flood_max);
  def("f_max_uns", _parent->flood_max_unscoped);
  def("f_max_adv", _parent->flood_max_advert);
  def("loop", _parent->loop_detect);
}

void NodePrefs::RoomPrefs::structure() {
  def("rd_only", _parent->allow_read_only);
}
