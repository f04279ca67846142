// The room server node: construction and wiring of its parts, start, the loop step and its timers,
// and the tuning and forwarding hooks.

#include "MyMesh.h"

#include <helpers/AdvertDataHelpers.h>
#include <helpers/BufStream.h>
#include <helpers/RoutingPolicy.h>
#include <helpers/SettingsTable.h>
#include <helpers/TxtDataHelpers.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
constexpr size_t ADVERT_HEADER_BYTES = PUB_KEY_SIZE + 4 + SIGNATURE_SIZE; // key, time, signature
}

// The parts get references to one another here. C++ initialises members in the order the class
// declares them, whatever the order of this list, so a part whose constructor uses another depends
// on that declaration order.
MyMesh::MyMesh(mesh::MainBoard& board, mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng,
               mesh::RTCClock& rtc, SimpleMeshTables& tables, NodeRadio& node_radio, SensorManager& sensors,
               Print& console)
    : mesh::Mesh(radio, ms, rng, rtc, _pool, tables), _board(board), _node_radio(node_radio),
      _sensors(sensors), _console(console), _seen(tables), _region_map(_key_store), _temp_map(_key_store),
      _region_loader(_region_map, _temp_map), _posts(_prefs, rtc, _events), _router(*this, _region_map),
      _bans(_events), _clients(*this, _prefs, _events),
      _delivery(*this, _router, _clients, _posts, _prefs, _events), _receipts(_clients, _posts),
      _login(*this, ms, _router, _clients, _posts, _delivery, _prefs, _events),
      _requests(*this, *this, _router, _clients, _posts, _delivery, _receipts, _prefs, board, sensors),
      _cli(board, rtc, sensors, _region_map, _clients.acl(), &_prefs, this) {
  _events.setClock(&rtc);
  // Set before begin loads the files, so that a setting they do not give keeps its default.
  _prefs.setRoomServerDefaults();
}

// The order matters: preferences come first because the start effects below read them, and clients
// and bans must both be loaded before removeBanned can compare them.
void MyMesh::begin(PortduinoMeshFS* fs) {
  mesh::Mesh::begin();
  _fs = fs;
  reportPrefsLoad(_prefs_store.load(_fs));
  _clients.load(_fs, self_id);
  _bans.load(_fs);
  // A client still on the stored access list although its key is banned goes now, before the loop
  // handles any packet.
  removeBanned();
  _posts.begin(_fs);
  _packet_log.setFileSystem(_fs);

  _region_map.load(_fs);
  onDefaultRegionChanged(_region_map.getDefaultRegion());

  forEachStartEffect([this](StartEffect effect) { applyAtStart(effect); });
  // The starting point for noteAdvertChanges, which then reports only what changes after the
  // start.
  StrHelper::strncpy(_noted_name, _prefs.node_name, sizeof(_noted_name));
  _noted_advert_interval = _prefs.advert_interval;
}

void MyMesh::applyAtStart(StartEffect effect) {
  switch (effect) {
  case StartEffect::RADIO_PARAMS:
    _node_radio.setParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
    break;
  case StartEffect::TX_POWER:
    _node_radio.setTxPower(_prefs.tx_power_dbm);
    break;
  case StartEffect::RX_BOOSTED_GAIN:
    // Only switches the gain on; with the preference off the radio is left as it is.
    if (_prefs.rx_boosted_gain) _node_radio.setRxBoostedGainMode(true);
    break;
  case StartEffect::FEM_RX_GAIN:
    _board.setLoRaFemLnaEnabled(_prefs.radio_fem_rxgain != 0);
    break;
  case StartEffect::FEM_TX_GAIN:
    _board.setLoRaFemPaGainEnabled(_prefs.radio_fem_txgain != 0);
    break;
  case StartEffect::ADVERT_TIMER:
    updateAdvertTimer();
    break;
  case StartEffect::FLOOD_ADVERT_TIMER:
    updateFloodAdvertTimer();
    break;
  case StartEffect::ADC_MULTIPLIER:
    _board.setAdcMultiplier(_prefs.adc_multiplier);
    break;
  case StartEffect::NONE:
  case StartEffect::COUNT:
    break;
  }
}

// One pass: the mesh layer first, then deliveries, the timers, the clients and the uptime.
// Deadlines are polled here, so a slow pass makes them late but does not lose them.
void MyMesh::loop() {
  mesh::Mesh::loop();

  _delivery.loop();
  checkAdvertTimers();
  checkTempRadio();
  _clients.loop();
  updateUptime();
}

void MyMesh::reportPrefsLoad(const PrefsStore::Load& load) {
  struct {
    PrefsStore::FileState state;
    const char* what;
    const char* file;
  } files[] = {{load.prefs, "prefs file", PrefsStore::PREFS_FILE},
               {load.room, "room settings file", PrefsStore::ROOM_PREFS_FILE}};
  for (const auto& f : files) {
    // Only a damaged file is reported, whether it could be moved aside or not; the other states
    // pass silently.
    if (f.state != PrefsStore::FileState::SET_ASIDE && f.state != PrefsStore::FileState::DAMAGED) continue;
    char line[EventLog::LINE_SIZE];
    snprintf(line, sizeof(line), "%s %s damaged: %s %s%s, what it did not give is the default", f.what,
             f.file, f.state == PrefsStore::FileState::SET_ASIDE ? "set aside as" : "cannot be moved to",
             f.file, PrefsStore::ASIDE_SUFFIX);
    _events.log(EventLog::EVENTS, "%s", line);
    _console.println(line);
  }
  if (_prefs.password[0] == 0) {
    // Said where the operator looks: an empty admin password admits nobody as administrator.
    const char* line = "admin login off: no admin password is set (password NEW on the console sets one)";
    _events.log(EventLog::EVENTS, "%s", line);
    _console.println(line);
  }
}

void MyMesh::logStart(const char* root, const char* station, const char* bind, const char* medium) {
  char key[2 * PUB_KEY_SIZE + 1];
  mesh::Utils::toHex(key, self_id.pub_key, PUB_KEY_SIZE);
  // What the banner leaves as "?" (nothing set), as the node runs with it.
  char where[EventLog::LINE_SIZE];
  // The bind address is printed only with a medium; without one it is not touched.
  if (medium != nullptr)
    snprintf(where, sizeof(where), "station %s at %s, medium %s", station, bind, medium);
  else
    snprintf(where, sizeof(where), "station %s, medium (none): the radio reaches nobody", station);
  _events.log(EventLog::EVENTS,
              "start: root %s, Room ID %s, radio %.3f MHz bw %.1f kHz sf %u cr %u %d dBm, %s", root, key,
              double(_prefs.freq), double(_prefs.bw), unsigned(_prefs.sf), unsigned(_prefs.cr),
              int(_prefs.tx_power_dbm), where);
}

// A deadline of 0 means the timer is off. When both are due in one pass only the flood goes out,
// and it restarts the zero-hop timer too, so a zero-hop advert does not follow on its heels.
void MyMesh::checkAdvertTimers() {
  if (_next_flood_advert && millisHasNowPassed(_next_flood_advert)) {
    mesh::Packet* advert = createSelfAdvert();
    // If no advert could be made, the timers below are restarted all the same, and the next try
    // comes a full interval later. A path_hash_mode of 0 gives a hash size of 1.
    if (advert) _router.floodScoped(_router.defaultScope(), advert, 0, _prefs.path_hash_mode + 1);
    updateFloodAdvertTimer();
    updateAdvertTimer();
  } else if (_next_local_advert && millisHasNowPassed(_next_local_advert)) {
    mesh::Packet* advert = createSelfAdvert();
    if (advert) sendZeroHop(advert);
    updateAdvertTimer();
  }
}

namespace {

// Whether a queued packet is this node's own advert.
bool isAdvertOf(const mesh::Packet* pkt, const mesh::LocalIdentity& id) {
  // The length is tested before the key is compared; refreshQueuedAdverts also relies on it when
  // it subtracts the header from the payload length.
  return pkt->getPayloadType() == PKT_ADVERT && pkt->payload_len >= ADVERT_HEADER_BYTES &&
         memcmp(pkt->payload, id.pub_key, PUB_KEY_SIZE) == 0;
}

} // namespace

// Rewrites this node's adverts still waiting in the outbound queue, so that they leave with the
// present name and data rather than those of the moment they were queued.
void MyMesh::refreshQueuedAdverts() {
  uint8_t app_data[MAX_ADVERT_DATA_SIZE];
  uint8_t app_data_len = _cli.buildAdvertData(ADV_TYPE_ROOM, app_data);
  for (int i = 0; i < _mgr->getOutboundTotal(); i++) {
    mesh::Packet* queued = _mgr->getOutboundByIdx(i);
    if (queued == nullptr || !isAdvertOf(queued, self_id)) continue;
    const uint8_t* had = &queued->payload[ADVERT_HEADER_BYTES];
    size_t had_len = queued->payload_len - ADVERT_HEADER_BYTES;
    // An advert that already carries the current data is left alone, with its time and signature.
    if (had_len == app_data_len && memcmp(had, app_data, app_data_len) == 0) continue;
    if (!writeAdvert(queued, self_id, app_data, app_data_len)) continue;
    // A scoped flood's code is computed over the payload; echoes of the new one are recognised.
    if (queued->getRouteType() == ROUTE_SCOPED_FLOOD && !_router.defaultScope().isNull())
      queued->transport_codes[0] = _router.defaultScope().calcTransportCode(queued);
    _seen.markSeen(queued);
  }
}

// Finds the soonest advert among the queued one and the two timers. The outputs are set only when
// it returns true.
bool MyMesh::nextAdvertIn(unsigned long& millis, const char*& kind) {
  unsigned long now = _ms->getMillis();
  bool found = false;
  auto consider = [&](unsigned long due, const char* what) {
    // The signed difference stays right when the millisecond counter wraps: a due time just past
    // the wrap is still a small positive number. A time already past counts as 0.
    long left = long(due - now);
    unsigned long in = left > 0 ? (unsigned long)left : 0;
    // On a tie the first one considered stays, so a queued advert goes before a timer due at the
    // same moment.
    if (!found || in < millis) {
      millis = in;
      kind = what;
      found = true;
    }
  };
  for (int i = 0; i < _mgr->getOutboundTotal(); i++) {
    const mesh::Packet* queued = _mgr->getOutboundByIdx(i);
    if (queued != nullptr && isAdvertOf(queued, self_id)) {
      consider(_queued_advert_due, _queued_advert_flood ? "flooded" : "zero-hop");
      // There is a single noted due time for queued adverts, so the first one found settles it.
      break;
    }
  }
  if (_next_local_advert) consider(_next_local_advert, "zero-hop");
  if (_next_flood_advert) consider(_next_flood_advert, "flooded");
  return found;
}

void MyMesh::noteAdvertChanges() {
  bool renamed = strcmp(_noted_name, _prefs.node_name) != 0;
  bool zero_hop_off = _noted_advert_interval != 0 && _prefs.advert_interval == 0;
  // Noted before the early return but after the comparisons, so each change is reported once and
  // the next call compares with the present values.
  StrHelper::strncpy(_noted_name, _prefs.node_name, sizeof(_noted_name));
  _noted_advert_interval = _prefs.advert_interval;
  if (!renamed && !zero_hop_off) return;

  char line[EventLog::LINE_SIZE];
  BufStream out(line, sizeof(line));
  if (renamed) {
    unsigned long in = 0;
    const char* kind = "";
    // The wait is rounded up to whole seconds: 1 ms reads as 1 s, 2000 ms as 2 s, and 0 stays 0.
    if (nextAdvertIn(in, kind))
      out.printf("name now %s: the next advert carries it, %s in %lu s", _prefs.node_name, kind,
                 (in + 999) / 1000);
    else
      out.printf("name now %s: no advert is due, type advert to send it", _prefs.node_name);
  }
  if (zero_hop_off) {
    // The timer may still be running from before the interval became 0; then one more zero-hop
    // advert goes out before they stop.
    out.printf("%szero-hop adverts %s: advert.interval is 0 (a save turns an interval under 60 minutes off)",
               renamed ? "; " : "", _next_local_advert ? "stop after the one due" : "off");
    if (_prefs.flood_advert_interval)
      out.printf(", flooded every %u h; advert sends one now", unsigned(_prefs.flood_advert_interval));
  }
  _events.log(EventLog::EVENTS, "%s", line);
}

// Each deadline is cleared before it is acted on, so it fires once. The switch is checked before
// the return: if both have passed, the node ends on its stored settings.
void MyMesh::checkTempRadio() {
  if (_set_radio_at && millisHasNowPassed(_set_radio_at)) {
    _set_radio_at = 0;
    _node_radio.setParams(_pending_freq, _pending_bw, _pending_sf, _pending_cr);
  }
  if (_revert_radio_at && millisHasNowPassed(_revert_radio_at)) {
    _revert_radio_at = 0;
    // Reads the preferences at this moment, so radio settings stored while the temporary ones were
    // in use take effect now.
    _node_radio.setParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
  }
}

void MyMesh::updateUptime() {
  uint32_t now = uint32_t(_ms->getMillis());
  // The 32-bit subtraction survives a wrap of the counter: from 4294967290 to 10 it adds 16. It
  // holds as long as less than one full turn, about 49 days, lies between two calls.
  _uptime_millis += uint32_t(now - _last_millis);
  _last_millis = now;
}

namespace {

// The longest base of a relay delay: five of them and one more still fit the random draw's range.
constexpr double MAX_DELAY_BASE_MS = (double(UINT32_MAX) - 1) / 5;

// A delay of airtime times factor, in whole ms; the factors come from the preferences, which a file
// may set to anything, so the product is kept within what the draw can take (a negative one is 0).
uint32_t delayBase(uint32_t airtime_ms, float factor) {
  double t = double(airtime_ms) * double(factor);
  // Written as a negation so that a factor that is not a number also gives 0.
  if (!(t > 0)) return 0;
  // The cap is 858,993,458 once cut to whole ms; five times that and one more is 4,294,967,291,
  // which still fits 32 bits.
  return uint32_t(t < MAX_DELAY_BASE_MS ? t : MAX_DELAY_BASE_MS);
}

} // namespace

// The wait grows as the score falls, for a base above 1. With base 10 and 200 ms of airtime, a
// score of 0.85 gives 0 and a score of 0.5 gives (10^0.35 - 1) * 200, about 247 ms. A score above
// 0.85 gives a negative result. A base that is zero, negative or not a number turns the delay off.
int MyMesh::calcRxDelay(float score, uint32_t air_time) {
  if (!(_prefs.rx_delay_base > 0.0f)) return 0;
  double d = (double(powf(_prefs.rx_delay_base, 0.85f - score)) - 1.0) * air_time;
  if (!(d < double(INT_MAX))) return INT_MAX; // a huge base (or an infinite power) waits the longest
  // Both ends are checked because converting a double outside the range of int is undefined.
  return d > double(INT_MIN) ? int(d) : INT_MIN;
}

uint32_t MyMesh::getRetransmitDelay(const mesh::Packet* packet) {
  uint32_t t = delayBase(_radio->getEstAirtimeFor(packet->getPathByteLen() + packet->payload_len + 2),
                         _prefs.tx_delay_factor);
  // The one added keeps the upper bound above 0 when the base is 0. A base of 40 ms draws between
  // the bounds 0 and 201.
  return getRNG()->nextInt(0, 5 * t + 1);
}

uint32_t MyMesh::getDirectRetransmitDelay(const mesh::Packet* packet) {
  uint32_t t = delayBase(_radio->getEstAirtimeFor(packet->getPathByteLen() + packet->payload_len + 2),
                         _prefs.direct_tx_delay_factor);
  // The same draw as for floods, but scaled by the factor for direct packets, so the two can be
  // tuned apart.
  return getRNG()->nextInt(0, 5 * t + 1);
}

// Turning forwarding off stops every packet; the hop limits and the region test concern floods
// only, so direct packets pass them by.
bool MyMesh::allowPacketForward(const mesh::Packet* packet) {
  if (_prefs.disable_fwd) return false;
  if (packet->isRouteFlood() &&
      mesh::isFloodHopLimitExceeded(packet, _prefs.flood_max, _prefs.flood_max_unscoped,
                                    _prefs.flood_max_advert)) {
    return false;
  }
  // Floods stay within the regions this node knows: a scoped flood whose code none of its regions
  // yields, or a plain flood while the wildcard region denies flooding, is not repeated.
  if (packet->isRouteFlood() && _router.receivedRegion() == nullptr) return false;
  return true;
}

// The ban check comes first, so a dropped login costs no further work. The region must be noted
// before the mesh layer takes the packet, because allowPacketForward asks for it.
mesh::DispatcherAction MyMesh::onRecvPacket(mesh::Packet* pkt) {
  if (dropBanned(pkt)) return ACTION_RELEASE;
  classifyRegion(pkt);
  return mesh::Mesh::onRecvPacket(pkt);
}

void MyMesh::classifyRegion(const mesh::Packet* pkt) {
  _router.classify(pkt);
}

void MyMesh::sendFloodScoped(const TransportKey& scope, mesh::Packet* pkt, uint32_t delay_millis,
                             uint8_t path_hash_size) {
  _router.floodScoped(scope, pkt, delay_millis, path_hash_size);
}

// Builds the advert from the settings as they are now. The result can be null, which callers must
// test before sending.
mesh::Packet* MyMesh::createSelfAdvert() {
  uint8_t app_data[MAX_ADVERT_DATA_SIZE];
  uint8_t app_data_len = _cli.buildAdvertData(ADV_TYPE_ROOM, app_data);
  return createAdvert(self_id, app_data, app_data_len);
}
