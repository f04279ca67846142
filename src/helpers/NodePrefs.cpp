#include "helpers/NodePrefs.h"

#include <BuildInfo.h>
#include <helpers/SettingsTable.h>
#include <helpers/TxtDataHelpers.h>

#include <cstring>
#include <type_traits>

NodePrefs::NodePrefs()
    : airtime_factor(0), node_name{}, node_lat(0), node_lon(0), password{}, freq(0), tx_power_dbm(0),
      disable_fwd(0), advert_interval(0), flood_advert_interval(0), rx_delay_base(0),
      tx_delay_factor(0), guest_password{}, direct_tx_delay_factor(0), guard(0), sf(0), cr(0),
      allow_read_only(0), multi_acks(0), bw(0), flood_max(0), flood_max_unscoped(0), flood_max_advert(0),
      interference_threshold(0), agc_reset_interval(0), bridge_enabled(0), bridge_delay(0), bridge_pkt_src(0),
      bridge_baud(0), bridge_channel(0), bridge_secret{}, powersaving_enabled(0), gps_enabled(0),
      gps_interval(0), advert_loc_policy(0), discovery_mod_timestamp(0), adc_multiplier(0), owner_info{},
      rx_boosted_gain(0), radio_fem_rxgain(0), radio_fem_txgain(0), path_hash_mode(0), loop_detect(0),
      cad_enabled(0), extra_sf{}, posts_persist(0), posts_maxage(0), posts_rate(0),
      push_pace(PUSH_PACE_TIMER), radio(this, FileGroup::RADIO), bridge(this, FileGroup::BRIDGE),
      gps(this, FileGroup::GPS), power(this, FileGroup::POWER), repeat(this, FileGroup::REPEAT),
      room(this, FileGroup::ROOM), room_file(this, FileGroup::ROOM_FILE) {}

void NodePrefs::setRoomServerDefaults() {
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    withNumber(*s, *this,
               [&](auto& v) { v = static_cast<std::remove_reference_t<decltype(v)>>(s->initial); });
  }
  StrHelper::strncpy(node_name, "Room", sizeof(node_name));
  StrHelper::strncpy(password, VARNHOLT_DEFAULT_ADMIN_PASSWORD, sizeof(password));
  StrHelper::strncpy(guest_password, VARNHOLT_DEFAULT_GUEST_PASSWORD, sizeof(guest_password));
}

namespace {

// Hands every row of the group to def, as the serializer's def(key, field) expects it.
template <typename Def> void declareRows(NodePrefs& p, FileGroup group, Def def) {
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->group != group || s->file_key == nullptr) continue;
    if (s->field.type == FieldType::TEXT) {
      def(s->file_key, static_cast<char*>(s->field.at(p)), s->field.size);
    } else {
      withNumber(*s, p, [&](auto& field) { def(s->file_key, field); });
    }
  }
}

// What a value read from a file would break the node with, mended; everything else stays as read.
void mend(const Setting& s, NodePrefs& p) {
  if (s.field.type == FieldType::TEXT) {
    static_cast<char*>(s.field.at(p))[s.field.size - 1] = 0; // always terminated within the array
    return;
  }
  defaultIfNotFinite(s, p);
  if (s.bound == Bound::FLAG) {
    uint8_t& v = fieldIn<uint8_t>(s, p);
    v = v != 0 ? 1 : 0;
  } else if (s.into_range_at_load) {
    double lo = s.bound == Bound::OFF_OR_RANGE ? 0 : s.lo / s.scale;
    withNumber(s, p, [&](auto& v) { clampTo(v, lo, s.hi / s.scale); });
  }
}

} // namespace

void NodePrefs::sanitize() {
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->field.present()) mend(*s, *this);
  }
}

void NodePrefs::structure() {
  declareRows(*this, FileGroup::ROOT, [this](const char* key, auto&&... field) { def(key, field...); });
  def("radio", radio);
  def("bridge", bridge);
  def("gps", gps);
  def("repeat", repeat);
  def("room", room);
  def("power", power);
}

void NodePrefs::Group::structure() {
  declareRows(*_parent, _group, [this](const char* key, auto&&... field) { def(key, field...); });
}
