// The get command: "get <key>" reports one setting.

#include "helpers/CommonCLI.h"

#include <Utils.h>
#include <helpers/CommandText.h>
#include <helpers/TxtDataHelpers.h>

#include <cstdio>
#include <cstring>

namespace {

const char* onOff(bool on) {
  return on ? "on" : "off";
}

} // namespace

void CommonCLI::handleGetCmd(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size) {
  const char* config = command + 4;
  const NodePrefs* p = _prefs;
  auto key = [&](const char* k) { return startsWith(config, k); };
  auto number = [&](int v) { replyf(reply, reply_size, "> %d", v); };
  auto text = [&](const char* s) { replyf(reply, reply_size, "> %s", s); };

  if (key("dutycycle")) {
    dutyCycleText(reply, reply_size, "> ", p->airtime_factor);
  } else if (key("af")) {
    text(StrHelper::ftoa(p->airtime_factor));
  } else if (key("int.thresh")) {
    number(p->interference_threshold);
  } else if (key("cad")) {
    text(onOff(p->cad_enabled));
  } else if (key("agc.reset.interval")) {
    number(p->agc_reset_interval * 4);
  } else if (key("multi.acks")) {
    number(p->multi_acks);
  } else if (key("allow.read.only")) {
    text(onOff(p->allow_read_only));
  } else if (key("flood.advert.interval")) {
    number(p->flood_advert_interval);
  } else if (key("advert.interval")) {
    number(p->advert_interval * 2);
  } else if (key("guest.password")) {
    text(p->guest_password);
  } else if (sender_timestamp == 0 && key("prv.key")) {
    uint8_t prv[PRV_KEY_SIZE];
    _callbacks->getSelfId().writeTo(prv, sizeof(prv));
    mesh::Utils::toHex(tmp, prv, sizeof(prv));
    text(tmp);
  } else if (key("name")) {
    text(p->node_name);
  } else if (key("repeat")) {
    text(onOff(p->disable_fwd == 0));
  } else if (key("lat")) {
    text(StrHelper::ftoa(static_cast<float>(p->node_lat)));
  } else if (key("lon")) {
    text(StrHelper::ftoa(static_cast<float>(p->node_lon)));
  } else if (key("radio.rxgain")) {
    text(onOff(p->rx_boosted_gain));
  } else if (key("radio.fem.rxgain")) {
    if (_board->canControlLoRaFemLna()) {
      text(onOff(_board->isLoRaFemLnaEnabled()));
    } else {
      replyf(reply, reply_size, "Error: unsupported");
    }
  } else if (key("radio.fem.txgain")) {
    if (_board->canControlLoRaFemPaGain()) {
      text(onOff(_board->isLoRaFemPaGainEnabled()));
    } else {
      replyf(reply, reply_size, "Error: unsupported");
    }
  } else if (key("radio")) {
    replyf(reply, reply_size, "> %s,%s,%d,%d", StrHelper::ftoa(p->freq), StrHelper::ftoa3(p->bw), p->sf,
           p->cr);
  } else if (key("rxdelay")) {
    text(StrHelper::ftoa(p->rx_delay_base));
  } else if (key("txdelay")) {
    text(StrHelper::ftoa(p->tx_delay_factor));
  } else if (key("flood.max.advert")) {
    number(p->flood_max_advert);
  } else if (key("flood.max.unscoped")) {
    number(p->flood_max_unscoped);
  } else if (key("flood.max")) {
    number(p->flood_max);
  } else if (key("direct.txdelay")) {
    text(StrHelper::ftoa(p->direct_tx_delay_factor));
  } else if (key("owner.info")) {
    // Line breaks are shown as '|', the form in which they are set.
    size_t n = 0;
    if (reply_size > 2) {
      reply[n++] = '>';
      reply[n++] = ' ';
      for (const char* s = p->owner_info; *s != 0 && n + 1 < reply_size; s++)
        reply[n++] = *s == '\n' ? '|' : *s;
    }
    reply[n] = 0;
  } else if (key("path.hash.mode")) {
    number(p->path_hash_mode);
  } else if (key("loop.detect")) {
    static const char* const LEVELS[] = {"off", "minimal", "moderate", "strict"};
    text(LEVELS[p->loop_detect > 2 ? 3 : p->loop_detect]);
  } else if (startsWithWord(config, "tx")) {
    number(p->tx_power_dbm);
  } else if (key("freq")) {
    text(StrHelper::ftoa(p->freq));
  } else if (key("public.key")) {
    char hex[2 * PUB_KEY_SIZE + 1];
    mesh::Utils::toHex(hex, _callbacks->getSelfId().pub_key, PUB_KEY_SIZE);
    text(hex);
  } else if (key("role")) {
    text(_callbacks->getRole());
  } else if (key("bridge.type")) {
    text("none");
  } else if (key("bootloader.ver")) {
    replyf(reply, reply_size, "Error: unsupported");
  } else if (key("adc.multiplier")) {
    float m = _board->getAdcMultiplier();
    if (m != 0) {
      replyf(reply, reply_size, "> %.3f", static_cast<double>(m));
    } else {
      replyf(reply, reply_size, "Error: unsupported");
    }
  } else if (key("pwrmgt.support")) {
    text("unsupported");
  } else if (key("pwrmgt.source") || key("pwrmgt.bootmv")) {
    replyf(reply, reply_size, "ERROR: Power management not supported");
  } else if (key("pwrmgt.bootreason")) {
    replyf(reply, reply_size, "> Reset: %s; Shutdown: %s",
           _board->getResetReasonString(_board->getResetReason()),
           _board->getShutdownReasonString(_board->getShutdownReason()));
  } else if (key("extra.sf")) {
    if (p->extra_sf[0] == 0) {
      replyf(reply, reply_size, "No extra SF configured");
    } else {
      size_t n = 0;
      reply[0] = 0;
      for (int i = 0; i < 3 && p->extra_sf[i] != 0 && n < reply_size; i++) {
        int w = snprintf(reply + n, reply_size - n, i == 0 ? "%d" : ",%d", p->extra_sf[i]);
        if (w < 0) break;
        n += static_cast<size_t>(w);
      }
    }
  } else {
    replyf(reply, reply_size, "??: %.142s", config);
  }
}
