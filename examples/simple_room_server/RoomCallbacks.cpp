// What the command interpreter asks of the room server node, its three statistics texts, and the
// packet log's hooks.

#include <helpers/IdentityStore.h>

#include <cstdio>
#include <cstring>

#include "MyMesh.h"

// A failed write is logged here and also returned, so the caller can still report it in its reply.
bool MyMesh::saveRoomPrefs() {
  if (_prefs_store.saveRoom(_fs)) return true;
  _events.log(EventLog::EVENTS, "save failed: the room settings (%s)", PrefsStore::ROOM_PREFS_FILE);
  return false;
}

const char* MyMesh::applyRoomPostSettings() {
  return _posts.applySettings();
}

bool MyMesh::savePrefs() {
  // Queued adverts and the operator's notice follow the settings in memory, so both are brought up
  // to date even when the write below fails.
  refreshQueuedAdverts();
  noteAdvertChanges();
  if (_prefs_store.save(_fs)) return true;
  _events.log(EventLog::EVENTS, "save failed: the preferences");
  return false;
}

bool MyMesh::formatFileSystem() {
  return _fs != nullptr && _fs->format();
}

void MyMesh::sendSelfAdvertisement(int delay_millis, bool flood) {
  mesh::Packet* advert = createSelfAdvert();
  // Without a packet nothing is queued, and the noted due time and kind stay those of the earlier
  // advert.
  if (advert == nullptr) return;
  _queued_advert_due = futureMillis(delay_millis);
  _queued_advert_flood = flood;
  if (flood) {
    // The hash size is one more than the stored mode: mode 0 gives 1, mode 2 gives 3.
    _router.floodScoped(_router.defaultScope(), advert, uint32_t(delay_millis), _prefs.path_hash_mode + 1);
  } else {
    sendZeroHop(advert, uint32_t(delay_millis));
  }
}

void MyMesh::updateAdvertTimer() {
  // The interval counts in steps of two minutes: 30 gives 3,600,000 ms, one hour. Zero turns the
  // timer off. The time runs from now, so each call puts off an advert that was already due to
  // come.
  _next_local_advert = _prefs.advert_interval ? futureMillis(int(_prefs.advert_interval) * 120000) : 0;
}

void MyMesh::updateFloodAdvertTimer() {
  // This interval counts in hours: 12 gives 43,200,000 ms. Zero turns the timer off here too.
  _next_flood_advert =
      _prefs.flood_advert_interval ? futureMillis(int(_prefs.flood_advert_interval) * 3600000) : 0;
}

void MyMesh::setTxPower(int8_t power_dbm) {
  _node_radio.setTxPower(power_dbm);
}

bool MyMesh::setRxBoostedGain(bool enable) {
  return _node_radio.setRxBoostedGainMode(enable);
}

void MyMesh::formatNeighborsReply(char* reply, size_t max_len) {
  snprintf(reply, max_len, "not supported");
}

void MyMesh::formatStatsReply(char* reply, size_t max_len) {
  snprintf(reply, max_len, "{\"battery_mv\":%u,\"uptime_secs\":%u,\"errors\":%u,\"queue_len\":%u}",
           unsigned(_board.getBattMilliVolts()), unsigned(_ms->getMillis() / 1000), unsigned(getErrFlags()),
           unsigned(_mgr->getOutboundTotal()));
}

void MyMesh::formatRadioStatsReply(char* reply, size_t max_len) {
  // Noise floor and RSSI lose any fraction toward zero, so -97.6 would show as -97, while the SNR
  // keeps two decimals. Air times go from milliseconds to whole seconds, rounded down.
  snprintf(reply, max_len,
           "{\"noise_floor\":%d,\"last_rssi\":%d,\"last_snr\":%.2f,\"tx_air_secs\":%u,\"rx_air_secs\":%u}",
           int(int16_t(_radio->getNoiseFloor())), int(int16_t(_radio->getLastRSSI())),
           double(_radio->getLastSNR()), unsigned(getTotalAirTime() / 1000),
           unsigned(getReceiveAirTime() / 1000));
}

void MyMesh::formatPacketStatsReply(char* reply, size_t max_len) {
  // The totals and receive errors come from the radio, the flood and direct counts from the
  // routing layer; clearStats() has to reset both or the figures stop matching.
  snprintf(reply, max_len,
           "{\"recv\":%u,\"sent\":%u,\"flood_tx\":%u,\"direct_tx\":%u,\"flood_rx\":%u,\"direct_rx\":%u,"
           "\"recv_errors\":%u}",
           unsigned(_node_radio.getPacketsRecv()), unsigned(_node_radio.getPacketsSent()),
           unsigned(getNumSentFlood()), unsigned(getNumSentDirect()), unsigned(getNumRecvFlood()),
           unsigned(getNumRecvDirect()), unsigned(_node_radio.getPacketsRecvErrors()));
}

// This writes the new identity to storage but leaves self_id as it is, so the running node's
// identity does not change here.
bool MyMesh::saveIdentity(const mesh::LocalIdentity& new_id) {
  if (_fs == nullptr) return false;
  IdentityStore store(*_fs, "/identity");
  if (store.save("_main", new_id)) return true;
  _events.log(EventLog::EVENTS, "save failed: the identity");
  return false;
}

void MyMesh::clearStats() {
  _node_radio.resetStats();
  resetStats();
  _seen.resetStats();
}

void MyMesh::applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr, int timeout_mins) {
  _pending_freq = freq;
  _pending_bw = bw;
  _pending_sf = sf;
  _pending_cr = cr;
  // The radio is not touched yet: the values wait in the pending fields for two seconds, during
  // which a reply can still leave on the present settings.
  _set_radio_at = futureMillis(2000);
  // Long timeouts overflow a 32-bit product: the revert time is reckoned in 64 bits.
  uint64_t mins = timeout_mins > 0 ? uint64_t(timeout_mins) : 0;
  // The same two seconds are added, so the temporary settings get their full time: 10 minutes
  // gives now + 602,000 ms. A signed 32-bit product would overflow from 35,792 minutes on. Zero or
  // a negative timeout makes the revert due together with the change.
  _revert_radio_at = (unsigned long)(uint64_t(_ms->getMillis()) + mins * 60000u + 2000u);
  noteDue(_revert_radio_at);
}

void MyMesh::startRegionsLoad() {
  _region_loader.begin();
}

bool MyMesh::saveRegions() {
  if (_region_map.save(_fs)) return true;
  _events.log(EventLog::EVENTS, "save failed: the regions");
  return false;
}

// The router holds the default scope that sendSelfAdvertisement() floods in, so it has to be told
// when the region changes.
void MyMesh::onDefaultRegionChanged(const RegionEntry* r) {
  _router.setDefaultRegion(r);
}

void MyMesh::logRxRaw(float /*snr*/, float /*rssi*/, const uint8_t /*raw*/[], int /*len*/) {}

void MyMesh::logRx(mesh::Packet* pkt, int len, float score) {
  // SNR and RSSI are the radio's latest readings, not stored in the packet, so they fit pkt just
  // as long as no further packet has been received.
  _packet_log.logRx(getRTCClock()->getCurrentTime(), pkt, len, _radio->getLastSNR(), _radio->getLastRSSI(),
                    score);
}

void MyMesh::logTx(mesh::Packet* pkt, int len) {
  _packet_log.logTx(getRTCClock()->getCurrentTime(), pkt, len);
}

void MyMesh::logTxFail(mesh::Packet* pkt, int len) {
  _packet_log.logTxFail(getRTCClock()->getCurrentTime(), pkt, len);
}

const char* MyMesh::getLogDateTime() {
  return _packet_log.stamp(getRTCClock()->getCurrentTime());
}

void MyMesh::eraseLogFile() {
  _packet_log.erase();
}

// The log goes to the node's local console, not into a command's reply, whoever asked for it.
void MyMesh::dumpLogFile() {
  _packet_log.dump(_console);
}
