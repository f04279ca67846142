#pragma once
// Every setting of the node, stored as "/prefs.json". Strings are NUL-terminated within their arrays;
// fields described as 0/1 are flags.

#include <helpers/ConfigSerializer.h>

#include <cstdint>

enum class FileGroup : uint8_t;

class NodePrefs : public ConfigSerializer {
 public:
  float airtime_factor; // transmit airtime budget, 0..99; duty cycle % = 100 / (factor + 1)
  char node_name[32];
  double node_lat;   // degrees
  double node_lon;   // degrees
  char password[16]; // administrator password
  float freq;        // MHz
  int8_t tx_power_dbm;
  uint8_t disable_fwd;           // 1 = never repeat packets
  uint8_t advert_interval;       // zero-hop adverts, units of 2 minutes; 0 = off
  uint8_t flood_advert_interval; // flood adverts, hours; 0 = off
  float rx_delay_base;           // 0 or less = no receive delay
  float tx_delay_factor;         // retransmit delay factor, floods
  char guest_password[16];
  float direct_tx_delay_factor; // retransmit delay factor, direct packets
  uint32_t guard;               // reserved
  uint8_t sf;                   // spreading factor 5..12
  uint8_t cr;                   // coding rate denominator 5..8
  uint8_t allow_read_only;
  uint8_t multi_acks; // extra acknowledgement transmissions
  float bw;           // kHz
  uint8_t flood_max;  // hop limit for forwarded floods
  uint8_t flood_max_unscoped;
  uint8_t flood_max_advert;
  uint8_t interference_threshold; // 0 = off
  uint8_t agc_reset_interval;     // units of 4 seconds; 0 = off
  uint8_t bridge_enabled;
  uint16_t bridge_delay; // ms
  uint8_t bridge_pkt_src;
  uint32_t bridge_baud;
  uint8_t bridge_channel;
  char bridge_secret[16];
  uint8_t powersaving_enabled;
  uint8_t gps_enabled;
  uint32_t gps_interval;
  uint8_t advert_loc_policy;        // 0 none, 1 sensor manager's location, other: node_lat/node_lon
  uint32_t discovery_mod_timestamp; // seconds since 1970 of the last region set-up change
  float adc_multiplier;             // 0 = the board's default
  char owner_info[120];             // may contain newlines
  uint8_t rx_boosted_gain;
  uint8_t radio_fem_rxgain;
  uint8_t radio_fem_txgain;
  uint8_t path_hash_mode; // own floods use path hashes of path_hash_mode + 1 bytes
  uint8_t loop_detect;    // 0 off, 1 minimal, 2 moderate, 3 strict
  uint8_t cad_enabled;
  uint8_t extra_sf[4]; // zero-terminated list, reported only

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

  // Every field zero, every string empty.
  NodePrefs();

  // The room server's starting values, set before the file is read. The passwords come from the
  // build configuration.
  void setRoomServerDefaults();
  // Brings values read from a file into what the set commands accept (see SettingsTable).
  void sanitize();

 protected:
  void structure() override;
};
