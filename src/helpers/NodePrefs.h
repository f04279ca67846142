#pragma once
// Every setting of the node, stored as "/prefs.json"; the room's own opt-in settings (posts kept,
// their age and rate, push pacing) are stored apart, in "/room_prefs.json", so that "/prefs.json"
// keeps its long-standing content. Strings are NUL-terminated within their arrays; fields described
// as 0/1 are flags.

#include <helpers/ConfigSerializer.h>

#include <cstdint>

enum class FileGroup : uint8_t;

// How the room paces its pushes: a fixed wait after each push, or a short one after its ack.
enum : uint8_t { PUSH_PACE_TIMER = 0, PUSH_PACE_ACK = 1 };

class NodePrefs : public ConfigSerializer {
 public:
  float airtime_factor = 0; // transmit airtime budget, 0..99; duty cycle % = 100 / (factor + 1)
  char node_name[32]{};
  double node_lat = 0; // degrees
  double node_lon = 0; // degrees
  char password[16]{}; // administrator password
  float freq = 0;      // MHz
  int8_t tx_power_dbm = 0;
  uint8_t disable_fwd = 0;           // 1 = never repeat packets
  uint8_t advert_interval = 0;       // zero-hop adverts, units of 2 minutes; 0 = off
  uint8_t flood_advert_interval = 0; // flood adverts, hours; 0 = off
  float rx_delay_base = 0;           // 0 or less = no receive delay
  float tx_delay_factor = 0;         // retransmit delay factor, floods
  char guest_password[16]{};
  float direct_tx_delay_factor = 0; // retransmit delay factor, direct packets
  uint32_t guard = 0;               // reserved
  uint8_t sf = 0;                   // spreading factor 5..12
  uint8_t cr = 0;                   // coding rate denominator 5..8
  uint8_t allow_read_only = 0;
  uint8_t multi_acks = 0; // extra acknowledgement transmissions
  float bw = 0;           // kHz
  uint8_t flood_max = 0;  // hop limit for forwarded floods
  uint8_t flood_max_unscoped = 0;
  uint8_t flood_max_advert = 0;
  uint8_t interference_threshold = 0; // 0 = off
  uint8_t agc_reset_interval = 0;     // units of 4 seconds; 0 = off
  uint8_t bridge_enabled = 0;
  uint16_t bridge_delay = 0; // ms
  uint8_t bridge_pkt_src = 0;
  uint32_t bridge_baud = 0;
  uint8_t bridge_channel = 0;
  char bridge_secret[16]{};
  uint8_t powersaving_enabled = 0;
  uint8_t gps_enabled = 0;
  uint32_t gps_interval = 0;
  uint8_t advert_loc_policy = 0;        // 0 none, 1 sensor manager's location, other: node_lat/node_lon
  uint32_t discovery_mod_timestamp = 0; // seconds since 1970 of the last region set-up change
  float adc_multiplier = 0;             // 0 = the board's default
  char owner_info[120]{};               // may contain newlines
  uint8_t rx_boosted_gain = 0;
  uint8_t radio_fem_rxgain = 0;
  uint8_t radio_fem_txgain = 0;
  uint8_t path_hash_mode = 0; // own floods use path hashes of path_hash_mode + 1 bytes
  uint8_t loop_detect = 0;    // 0 off, 1 minimal, 2 moderate, 3 strict
  uint8_t cad_enabled = 0;
  uint8_t extra_sf[4]{};               // zero-terminated list, reported only
  uint8_t posts_persist = 0;           // 1 = the post ring is kept in "/posts" across restarts
  uint16_t posts_maxage = 0;           // hours after which a post is no longer pushed; 0 = never
  uint16_t posts_rate = 0;             // posts a client may store per 10 minutes; 0 = no limit
  uint8_t push_pace = PUSH_PACE_TIMER; // PUSH_PACE_TIMER or PUSH_PACE_ACK

  // A key group of the document: the settings table's rows of one group, in fields of the parent.
  class Group : public ConfigSerializer {
   public:
    Group(NodePrefs* parent, FileGroup group) : _parent(parent), _group(group) {}

   protected:
    void structure() override;

   private:
    NodePrefs* _parent;
    FileGroup _group;
  };

  Group radio;
  Group bridge;
  Group gps;
  Group power;
  Group repeat;
  Group room;
  // The whole document "/room_prefs.json".
  Group room_file;

  // Every field zero, every string empty (push pacing: the timer).
  NodePrefs();

  // The room server's starting values, set before the file is read. The passwords come from the
  // build configuration.
  void setRoomServerDefaults();
  // Brings values read from a file into what the set commands accept (see SettingsTable).
  void sanitize();

 protected:
  void structure() override;
};
