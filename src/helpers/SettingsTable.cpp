#include "helpers/SettingsTable.h"

#include <BuildInfo.h>

#include <Mesh.h>
#include <Print.h>
#include <helpers/CommandText.h>
#include <helpers/RadioPolicy.h>

#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// What the radio can be set to: the frequency by the freq key, the radio and the tempradio commands
// alike, and the transmit power of the chip's high-power amplifier.
constexpr double RADIO_FREQ_MIN = 150.0, RADIO_FREQ_MAX = 2500.0;
constexpr double TX_POWER_MIN = -9, TX_POWER_MAX = 22;
constexpr double BW_MIN = 7.0, BW_MAX = 500.0;
constexpr double SF_MIN = 5, SF_MAX = 12;
constexpr double CR_MIN = 5, CR_MAX = 8;

constexpr const char* MAX_64 = "Error, max 64";
constexpr const char* RANGE_0_2 = "Error, must be 0-2";
// The airtime factor may be anything the file's text holds (duty cycle 100 % down to nearly 0).
constexpr double AF_MAX = Print::FLOAT_PRINT_LIMIT;
static_assert(AF_MAX == 4294967040.0, "the airtime factor's error text names its range");
constexpr const char* AF_RANGE = "Error, must be 0-4294967040";
// The count of multi-part acks that come ahead of a plain one travels in 4 bits.
constexpr double MULTI_ACKS_MAX = mesh::MAX_MULTI_ACK_REMAINING;
static_assert(MULTI_ACKS_MAX == 15, "the extra acks' error text names their range");

template <auto M> constexpr Setting row(SettingForm form) {
  Setting s;
  s.form = form;
  s.field = prefsField<M>();
  return s;
}
// A row of a command key that has no field of its own.
constexpr Setting command(const char* key, uint8_t access, SettingId id) {
  Setting s;
  s.key = key;
  s.access = access;
  s.id = id;
  return s;
}
// A get key that answers a fixed text.
constexpr Setting fixed(const char* key, SettingForm form, const char* text) {
  Setting s;
  s.key = key;
  s.access = GETTABLE;
  s.form = form;
  s.text = text;
  return s;
}

using F = SettingForm;
using L = LegacyLimit;
using G = FileGroup;
constexpr uint8_t BOTH = SETTABLE | GETTABLE;

// Notes on the ranges where the places that read a value used to disagree:
// - A value read from "/prefs.json" is taken as written, as another build may have written it, even
//   where the set command would refuse it (an advert interval of 400 minutes, an airtime factor
//   below 0); the node copes with every such value. Only what would break the node is mended at
//   load: a number that is not finite (its default), radio settings the chip cannot take
//   (frequency, power, bandwidth, spreading factor, coding rate), flags, the path hash mode, the
//   multi-part ack count and push.pace.
// - The legacy record keeps its own limits during the migration (bandwidth from 7.8, transmit power
//   -9..30, multi.acks 0/1, airtime factor 0..9, delays 0..20 and 0..2, ...); the file's mending
//   then applies on top, as at every start.
// - The advert intervals' gaps (1..59 minutes, 1..2 hours) are refused by the set command only: the
//   node's own default interval lies in the gap.
constexpr Setting SETTINGS[] = {
    // "/prefs.json", root object
    row<&NodePrefs::node_name>(F::NAME)
        .startsAs("Room")
        .named("name", BOTH)
        .inFile(G::ROOT, "name")
        .inLegacy(4)
        .refusing("Error, bad chars"),
    row<&NodePrefs::password>(F::TEXT)
        .startsAs(VARNHOLT_DEFAULT_ADMIN_PASSWORD) // from the build configuration
        .inFile(G::ROOT, "pass")
        .inLegacy(56)
        .secret(),
    row<&NodePrefs::guest_password>(F::TEXT)
        .startsAs(VARNHOLT_DEFAULT_GUEST_PASSWORD)
        .named("guest.password", BOTH)
        .inFile(G::ROOT, "guest")
        .inLegacy(88)
        .secret(),
    row<&NodePrefs::owner_info>(F::LINES).named("owner.info", BOTH).inFile(G::ROOT, "owner").inLegacy(170),
    row<&NodePrefs::advert_interval>(F::UINT)
        .offBelowRangeOnSave()
        .appliedAtStart(StartEffect::ADVERT_TIMER)
        .startsAt(1)
        .scaledBy(2)
        .named("advert.interval", BOTH)
        .inFile(G::ROOT, "adv_int")
        .inLegacy(78)
        .bounded(Bound::OFF_OR_RANGE, 60, 240, "Error: interval range is 60-240 minutes")
        .applies(Apply::ADVERT_TIMER),
    row<&NodePrefs::flood_advert_interval>(F::UINT)
        .appliedAtStart(StartEffect::FLOOD_ADVERT_TIMER)
        .startsAt(47)
        .named("flood.advert.interval", BOTH)
        .inFile(G::ROOT, "f_adv_int")
        .inLegacy(125)
        .bounded(Bound::OFF_OR_RANGE, 3, 168, "Error: interval range is 3-168 hours")
        .applies(Apply::FLOOD_ADVERT_TIMER),
    row<&NodePrefs::node_lat>(F::DOUBLE).named("lat", BOTH).inFile(G::ROOT, "lat").inLegacy(40),
    row<&NodePrefs::node_lon>(F::DOUBLE).named("lon", BOTH).inFile(G::ROOT, "lon").inLegacy(48),

    // radio
    row<&NodePrefs::freq>(F::FLOAT)
        .appliedAtStart(StartEffect::RADIO_PARAMS)
        .startsAt(radio_policy::ROOM_CHANNEL.freq_mhz)
        .atRestart()
        .named("freq", BOTH | SET_LOCAL)
        .inFile(G::RADIO, "freq")
        .inLegacy(72, L::CLAMP, RADIO_FREQ_MIN, RADIO_FREQ_MAX)
        .bounded(Bound::RANGE, RADIO_FREQ_MIN, RADIO_FREQ_MAX, "Error, must be 150-2500")
        .intoRangeAtLoad(),
    row<&NodePrefs::bw>(F::FLOAT)
        .appliedAtStart(StartEffect::RADIO_PARAMS)
        .startsAt(radio_policy::ROOM_CHANNEL.bw_khz)
        .inFile(G::RADIO, "bw")
        .inLegacy(116, L::CLAMP, 7.8, 500)
        .bounded(Bound::RANGE, BW_MIN, BW_MAX, nullptr)
        .intoRangeAtLoad(),
    row<&NodePrefs::sf>(F::INT)
        .appliedAtStart(StartEffect::RADIO_PARAMS)
        .startsAt(radio_policy::ROOM_CHANNEL.sf)
        .inFile(G::RADIO, "sf")
        .inLegacy(112, L::CLAMP, SF_MIN, SF_MAX)
        .bounded(Bound::RANGE, SF_MIN, SF_MAX, nullptr)
        .intoRangeAtLoad(),
    row<&NodePrefs::cr>(F::INT)
        .appliedAtStart(StartEffect::RADIO_PARAMS)
        .startsAt(radio_policy::ROOM_CHANNEL.cr)
        .inFile(G::RADIO, "cr")
        .inLegacy(113, L::CLAMP, CR_MIN, CR_MAX)
        .bounded(Bound::RANGE, CR_MIN, CR_MAX, nullptr)
        .intoRangeAtLoad(),
    row<&NodePrefs::cad_enabled>(F::ON_FLAG)
        .named("cad", BOTH)
        .inFile(G::RADIO, "cad")
        .inLegacy(294, L::FLAG)
        .flag(),
    row<&NodePrefs::interference_threshold>(F::INT)
        .named("int.thresh", BOTH)
        .inFile(G::RADIO, "int_thr")
        .inLegacy(126),
    row<&NodePrefs::rx_boosted_gain>(F::ON_FLAG)
        .appliedAtStart(StartEffect::RX_BOOSTED_GAIN)
        .startsAt(1)
        .named("radio.rxgain", BOTH)
        .inFile(G::RADIO, "rxgain")
        .inLegacy(290, L::FLAG)
        .flag()
        .applies(Apply::RX_BOOSTED_GAIN),
    row<&NodePrefs::radio_fem_rxgain>(F::CUSTOM)
        .appliedAtStart(StartEffect::FEM_RX_GAIN)
        .startsAt(1)
        .handledAs(SettingId::FEM_RX_GAIN)
        .named("radio.fem.rxgain", BOTH)
        .inFile(G::RADIO, "fem_rxgain")
        .inLegacy(293, L::FLAG)
        .flag(),
    row<&NodePrefs::radio_fem_txgain>(F::CUSTOM)
        .appliedAtStart(StartEffect::FEM_TX_GAIN)
        .handledAs(SettingId::FEM_TX_GAIN)
        .named("radio.fem.txgain", BOTH)
        .inFile(G::RADIO, "fem_txgain")
        .inLegacy(-1, L::FLAG) // not in the record; the limit applies to the value it finds
        .flag(),
    row<&NodePrefs::tx_power_dbm>(F::INT)
        .appliedAtStart(StartEffect::TX_POWER)
        .startsAt(radio_policy::ROOM_CHANNEL.power_dbm)
        .named("tx", BOTH | GET_AS_WORD)
        .inFile(G::RADIO, "tx")
        .inLegacy(76, L::CLAMP, -9, 30)
        .bounded(Bound::RANGE, TX_POWER_MIN, TX_POWER_MAX, "Error, must be -9 to 22")
        .checkedAsRead() // 1000 is refused, not taken as its low 8 bits (-24)
        .intoRangeAtLoad()
        .applies(Apply::TX_POWER),
    row<&NodePrefs::airtime_factor>(F::FLOAT)
        .startsAt(1.0)
        .named("af", BOTH)
        .inFile(G::RADIO, "af")
        .inLegacy(0, L::CLAMP, 0, 9)
        .bounded(Bound::RANGE, 0, AF_MAX, AF_RANGE),
    row<&NodePrefs::rx_delay_base>(F::FLOAT)
        .named("rxdelay", BOTH)
        .inFile(G::RADIO, "rxdelay")
        .inLegacy(80, L::CLAMP, 0, 20)
        .bounded(Bound::RANGE, 0, 20, "Error, must be 0-20"),
    row<&NodePrefs::tx_delay_factor>(F::FLOAT)
        .startsAt(0.5)
        .named("txdelay", BOTH)
        .inFile(G::RADIO, "f_txdelay")
        .inLegacy(84, L::CLAMP, 0, 2)
        .bounded(Bound::RANGE, 0, 2, RANGE_0_2),
    row<&NodePrefs::direct_tx_delay_factor>(F::FLOAT)
        .startsAt(0.2)
        .named("direct.txdelay", BOTH)
        .inFile(G::RADIO, "d_txdelay")
        .inLegacy(104, L::CLAMP, 0, 2)
        .bounded(Bound::RANGE, 0, 2, RANGE_0_2),
    row<&NodePrefs::agc_reset_interval>(F::INT)
        .scaledBy(4)
        .repliesValue("OK - interval rounded to ")
        .named("agc.reset.interval", BOTH)
        .inFile(G::RADIO, "agc_int")
        .inLegacy(120),
    row<&NodePrefs::path_hash_mode>(F::INT)
        .named("path.hash.mode", BOTH)
        .inFile(G::RADIO, "hash_mode")
        .inLegacy(121, L::AT_MOST, 0, 2)
        .bounded(Bound::RANGE, 0, 2, "Error, must be 0,1, or 2")
        .intoRangeAtLoad(),
    row<&NodePrefs::multi_acks>(F::INT)
        .named("multi.acks", BOTH)
        .inFile(G::RADIO, "multi_ack")
        .inLegacy(115, L::FLAG)
        .bounded(Bound::RANGE, 0, MULTI_ACKS_MAX, "Error, must be 0-15")
        .intoRangeAtLoad(),

    // bridge, location receiver: stored and migrated only
    row<&NodePrefs::bridge_enabled>(F::INT).inFile(G::BRIDGE, "en").inLegacy(127, L::FLAG),
    row<&NodePrefs::bridge_delay>(F::INT).inFile(G::BRIDGE, "delay").inLegacy(128, L::AT_MOST, 0, 10000),
    row<&NodePrefs::bridge_pkt_src>(F::INT).inFile(G::BRIDGE, "src").inLegacy(130, L::FLAG),
    row<&NodePrefs::bridge_baud>(F::INT).inFile(G::BRIDGE, "baud").inLegacy(131, L::CLAMP, 9600, 115200),
    row<&NodePrefs::bridge_channel>(F::INT).inFile(G::BRIDGE, "ch").inLegacy(135, L::AT_MOST, 0, 14),
    row<&NodePrefs::bridge_secret>(F::TEXT).inFile(G::BRIDGE, "secret").inLegacy(136).secret(),
    row<&NodePrefs::gps_enabled>(F::INT).inFile(G::GPS, "en").inLegacy(156, L::FLAG),
    row<&NodePrefs::gps_interval>(F::INT).inFile(G::GPS, "int").inLegacy(157),
    row<&NodePrefs::advert_loc_policy>(F::INT)
        .startsAt(2)
        .inFile(G::GPS, "adv_loc")
        .inLegacy(161, L::AT_MOST, 0, 2),

    // repeat
    row<&NodePrefs::disable_fwd>(F::OFF_FLAG)
        .startsAt(1)
        .named("repeat", BOTH)
        .inFile(G::REPEAT, "disable")
        .inLegacy(77)
        .flag()
        .replies("OK - repeat is now OFF", "OK - repeat is now ON"),
    row<&NodePrefs::flood_max>(F::INT)
        .startsAt(64)
        .named("flood.max", BOTH)
        .inFile(G::REPEAT, "f_max")
        .inLegacy(124)
        .bounded(Bound::RANGE, 0, 64, MAX_64),
    row<&NodePrefs::flood_max_unscoped>(F::INT)
        .startsAt(64)
        .named("flood.max.unscoped", BOTH)
        .inFile(G::REPEAT, "f_max_uns")
        .inLegacy(291)
        .bounded(Bound::RANGE, 0, 64, MAX_64),
    row<&NodePrefs::flood_max_advert>(F::INT)
        .startsAt(8)
        .named("flood.max.advert", BOTH)
        .inFile(G::REPEAT, "f_max_adv")
        .inLegacy(292)
        .bounded(Bound::RANGE, 0, 64, MAX_64),
    row<&NodePrefs::loop_detect>(F::LEVEL)
        .named("loop.detect", BOTH)
        .inFile(G::REPEAT, "loop")
        .inLegacy(122)
        .bounded(Bound::RANGE, 0, 3, "Error, must be: off, minimal, moderate, or strict"),

    // room
    row<&NodePrefs::allow_read_only>(F::ON_FLAG)
        .named("allow.read.only", BOTH)
        .inFile(G::ROOM, "rd_only")
        .inLegacy(114)
        .flag(),

    // the room's opt-in behaviour, in "/room_prefs.json"
    row<&NodePrefs::posts_persist>(F::ON_FLAG)
        .named("posts.persist", BOTH)
        .inFile(G::ROOM_FILE, "posts_persist")
        .flag()
        .applies(Apply::ROOM_POSTS),
    row<&NodePrefs::posts_maxage>(F::INT)
        .named("posts.maxage", BOTH)
        .inFile(G::ROOM_FILE, "posts_maxage")
        .bounded(Bound::OFF_OR_RANGE, 1, 8760, "Error: age range is 0 (never) or 1-8760 hours")
        .applies(Apply::ROOM_POSTS),
    row<&NodePrefs::posts_rate>(F::INT)
        .named("posts.rate", BOTH)
        .inFile(G::ROOM_FILE, "posts_rate")
        .bounded(Bound::OFF_OR_RANGE, 1, 1000, "Error: rate range is 0 (no limit) or 1-1000 posts"),
    row<&NodePrefs::push_pace>(F::CHOICE)
        .named("push.pace", BOTH)
        .inFile(G::ROOM_FILE, "push_pace")
        .choosing(PUSH_PACE_NAMES, "Error, must be: ack or timer"),

    // power
    row<&NodePrefs::adc_multiplier>(F::CUSTOM)
        .appliedAtStart(StartEffect::ADC_MULTIPLIER)
        .handledAs(SettingId::ADC_MULTIPLIER)
        .named("adc.multiplier", BOTH)
        .inFile(G::POWER, "adc_mult")
        .inLegacy(166, L::CLAMP, 0, 10),
    row<&NodePrefs::powersaving_enabled>(F::INT).inFile(G::POWER, "pwr_sav_en").inLegacy(152, L::FLAG),

    // in the legacy record only
    row<&NodePrefs::discovery_mod_timestamp>(F::INT).inLegacy(162),

    // command keys of their own
    command("dutycycle", BOTH, SettingId::DUTY_CYCLE)
        .bounded(Bound::RANGE, 1, 100, "ERROR: dutycycle must be 1-100"),
    command("radio", BOTH, SettingId::RADIO).atRestart().refusing("Error, invalid radio params"),
    command("prv.key", BOTH | GET_LOCAL, SettingId::PRIVATE_KEY).atRestart().secret(),
    command("public.key", GETTABLE, SettingId::PUBLIC_KEY),
    command("role", GETTABLE, SettingId::ROLE),
    fixed("bridge.type", F::FIXED_ARG, "none"),
    fixed("bootloader.ver", F::FIXED, UNSUPPORTED_REPLY),
    fixed("pwrmgt.support", F::FIXED_ARG, "unsupported"),
    fixed("pwrmgt.source", F::FIXED, "ERROR: Power management not supported"),
    command("pwrmgt.bootreason", GETTABLE, SettingId::BOOT_REASON),
    fixed("pwrmgt.bootmv", F::FIXED, "ERROR: Power management not supported"),
    command("extra.sf", GETTABLE, SettingId::EXTRA_SF),
};

// Every set key that can refuse a value has the text it refuses with.
constexpr bool refusalsHaveTexts() {
  for (const Setting& s : SETTINGS) {
    if (s.key == nullptr || !(s.access & SETTABLE) || s.form == F::CUSTOM) continue;
    bool ranged = s.bound == Bound::RANGE || s.bound == Bound::OFF_OR_RANGE;
    bool named = s.form == F::NAME || s.form == F::LEVEL || s.form == F::CHOICE;
    if ((ranged || named) && s.error == nullptr) return false;
    if (s.form == F::CHOICE && s.name_count == 0) return false;
  }
  return true;
}
static_assert(refusalsHaveTexts(), "a set key that refuses values needs its error text");

} // namespace

const Setting* settingsBegin() {
  return SETTINGS;
}

const Setting* settingsEnd() {
  return SETTINGS + sizeof(SETTINGS) / sizeof(SETTINGS[0]);
}

const Setting* findSetting(const char* config, bool is_set, bool local) {
  const Setting* best = nullptr;
  size_t best_len = 0;
  for (const Setting& s : SETTINGS) {
    if (s.key == nullptr || !(is_set ? s.settable(local) : s.gettable(local))) continue;
    size_t n = strlen(s.key);
    if (n <= best_len || strncmp(config, s.key, n) != 0) continue;
    char next = config[n];
    if (is_set && next != ' ') continue;
    if (!is_set && (s.access & GET_AS_WORD) && next != 0 && next != ' ') continue;
    best = &s;
    best_len = n;
  }
  return best;
}

void defaultIfNotFinite(const Setting& s, NodePrefs& p) {
  withNumber(s, p, [&](auto& v) {
    if (!std::isfinite(static_cast<double>(v)))
      v = static_cast<std::remove_reference_t<decltype(v)>>(s.initial);
  });
}

long integerIn(const Setting& s, NodePrefs& p) {
  long v = 0;
  withNumber(s, p, [&](auto& field) { v = static_cast<long>(field); });
  return v;
}

bool validRadioParams(float freq, float bw, uint8_t sf, uint8_t cr) {
  return freq >= RADIO_FREQ_MIN && freq <= RADIO_FREQ_MAX && sf >= SF_MIN && sf <= SF_MAX && cr >= CR_MIN &&
         cr <= CR_MAX && bw >= BW_MIN && bw <= BW_MAX;
}
