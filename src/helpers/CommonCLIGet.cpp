// The get command: "get <key>" reports one setting, shown as the settings table says.

#include "helpers/CommonCLI.h"

#include <Utils.h>
#include <helpers/BufStream.h>
#include <helpers/CommandText.h>
#include <helpers/SettingsTable.h>
#include <helpers/TxtDataHelpers.h>

#include <cstdio>
#include <cstring>

namespace {

const char* onOff(bool on) {
  return on ? "on" : "off";
}

// "> " and the text, line breaks shown as '|', the form in which they are set.
void linesText(char* reply, size_t reply_size, const char* text) {
  // Needs a reply_size of at least 1. With room for no more than the prefix the reply stays empty;
  // otherwise the loop holds back one byte for the terminator. Stored "a", line break, "b" is
  // shown as "> a|b".
  size_t n = 0;
  if (reply_size > 2) {
    reply[n++] = '>';
    reply[n++] = ' ';
    for (const char* s = text; *s != 0 && n + 1 < reply_size; s++) reply[n++] = *s == '\n' ? '|' : *s;
  }
  reply[n] = 0;
}

// The extra spreading factors, at most three, comma separated.
void extraSfText(char* reply, size_t reply_size, const uint8_t* extra_sf) {
  // A zero entry ends the list, so a zero in first place means there is none. The values 7, 9, 0
  // are shown as "7,9", without the usual "> ".
  if (extra_sf[0] == 0) {
    replyf(reply, reply_size, "No extra SF configured");
    return;
  }
  size_t n = 0;
  reply[0] = 0;
  // snprintf returns the length it wanted, so after a cut n can exceed reply_size. Testing n first
  // stops the loop before reply_size - n would wrap to a huge size.
  for (int i = 0; i < 3 && extra_sf[i] != 0 && n < reply_size; i++) {
    int w = snprintf(reply + n, reply_size - n, i == 0 ? "%d" : ",%d", extra_sf[i]);
    if (w < 0) break;
    n += static_cast<size_t>(w);
  }
}

} // namespace

// Answers for the rows whose value is computed, comes from the board or identity, or combines
// several fields. Most answers start with "> "; UNSUPPORTED_REPLY goes out unprefixed, and
// formatSettingLine recognizes it by its exact text.
void CommonCLI::handleGetCustom(const Setting& row, char* reply, size_t reply_size) {
  const NodePrefs* p = _prefs;
  auto text = [&](const char* s) { replyf(reply, reply_size, "> %s", s); };
  switch (row.id) {
  case SettingId::DUTY_CYCLE:
    dutyCycleText(reply, reply_size, "> ", p->airtime_factor);
    break;
  case SettingId::PRIVATE_KEY: {
    uint8_t prv[PRV_KEY_SIZE];
    _callbacks->getSelfId().writeTo(prv, sizeof(prv));
    // The 128 digits and their terminator fit the 132 bytes of tmp.
    mesh::Utils::toHex(tmp, prv, sizeof(prv));
    text(tmp);
    break;
  }
  case SettingId::FEM_RX_GAIN:
  case SettingId::FEM_TX_GAIN: {
    // One branch serves both gains; lna picks the receive or the transmit side. The board is asked
    // whether it can control that side before its state is read.
    bool lna = row.id == SettingId::FEM_RX_GAIN;
    if (lna ? _board->canControlLoRaFemLna() : _board->canControlLoRaFemPaGain()) {
      text(onOff(lna ? _board->isLoRaFemLnaEnabled() : _board->isLoRaFemPaGainEnabled()));
    } else {
      replyf(reply, reply_size, "%s", UNSUPPORTED_REPLY);
    }
    break;
  }
  case SettingId::RADIO:
    // The fields stand in the order in which "set radio" takes them: FREQ,BW,SF,CR.
    replyf(reply, reply_size, "> %s,%s,%d,%d", StrHelper::ftoa(p->freq), StrHelper::ftoa3(p->bw), p->sf,
           p->cr);
    break;
  case SettingId::PUBLIC_KEY: {
    char hex[2 * PUB_KEY_SIZE + 1];
    mesh::Utils::toHex(hex, _callbacks->getSelfId().pub_key, PUB_KEY_SIZE);
    text(hex);
    break;
  }
  case SettingId::ROLE:
    text(_callbacks->getRole());
    break;
  case SettingId::ADC_MULTIPLIER: {
    // A multiplier of 0 is taken to mean that the board has none to report.
    float m = _board->getAdcMultiplier();
    if (m != 0) {
      replyf(reply, reply_size, "> %.3f", static_cast<double>(m));
    } else {
      replyf(reply, reply_size, "%s", UNSUPPORTED_REPLY);
    }
    break;
  }
  case SettingId::BOOT_REASON:
    replyf(reply, reply_size, "> Reset: %s; Shutdown: %s",
           _board->getResetReasonString(_board->getResetReason()),
           _board->getShutdownReasonString(_board->getShutdownReason()));
    break;
  case SettingId::EXTRA_SF:
    extraSfText(reply, reply_size, p->extra_sf);
    break;
  case SettingId::NONE:
    break;
  }
}

void CommonCLI::handleGetCmd(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size) {
  // Skips "get "; the caller must have matched that prefix, or the pointer could pass the end of
  // the line.
  const char* config = command + 4;
  const Setting* row = findSetting(config, false, sender_timestamp == 0);
  if (row == nullptr) {
    replyf(reply, reply_size, "??: %.142s", config);
    return;
  }
  formatSettingValue(*row, reply, reply_size);
}

// The row's form decides how its field is read and printed, so it must agree with the field's real
// type. Both the get command and the settings list come through here, which keeps the two showing
// the same value.
void CommonCLI::formatSettingValue(const Setting& setting, char* reply, size_t reply_size) {
  const Setting* row = &setting;
  NodePrefs& p = *_prefs;
  auto text = [&](const char* s) { replyf(reply, reply_size, "> %s", s); };
  switch (row->form) {
  case SettingForm::CUSTOM:
    handleGetCustom(*row, reply, reply_size);
    break;
  case SettingForm::INT:
  case SettingForm::UINT:
    // The field holds the value divided by the row's scale: with scale 2, a stored 60 is shown as
    // 120.
    replyf(reply, reply_size, "> %ld", integerIn(*row, p) * row->scale);
    break;
  case SettingForm::FLOAT:
    text(StrHelper::ftoa(fieldIn<float>(*row, p)));
    break;
  case SettingForm::DOUBLE:
    // The value is narrowed to float for printing, which keeps about seven significant digits.
    text(StrHelper::ftoa(static_cast<float>(fieldIn<double>(*row, p))));
    break;
  case SettingForm::ON_FLAG:
    text(onOff(fieldIn<uint8_t>(*row, p) != 0));
    break;
  case SettingForm::OFF_FLAG:
    // The field stores the opposite of what is shown: 0 reads as "on".
    text(onOff(fieldIn<uint8_t>(*row, p) == 0));
    break;
  case SettingForm::TEXT:
  case SettingForm::NAME:
    text(static_cast<const char*>(row->field.at(p)));
    break;
  case SettingForm::LINES:
    linesText(reply, reply_size, static_cast<const char*>(row->field.at(p)));
    break;
  case SettingForm::LEVEL: {
    uint8_t level = fieldIn<uint8_t>(*row, p);
    // Levels of 3 and above share the last name, so a stored 7 cannot index past the table.
    text(LEVEL_NAMES[level > 2 ? 3 : level]);
    break;
  }
  case SettingForm::CHOICE: {
    uint8_t v = fieldIn<uint8_t>(*row, p);
    // A stored value without a name of its own falls back to the first choice.
    text(row->names[v < row->name_count ? v : 0]);
    break;
  }
  case SettingForm::FIXED:
    // This text is the whole reply as written; FIXED_ARG below presents its text as a value, after
    // "> ".
    replyf(reply, reply_size, "%s", row->text);
    break;
  case SettingForm::FIXED_ARG:
    text(row->text);
    break;
  }
}

namespace {

// The values a set command takes for the row, as the settings list shows them.
void settingRange(const Setting& row, char* out, size_t size) {
  BufStream text(out, size);
  // Decided in three steps, the first that applies ending the function: the form, then the two
  // rows with a syntax of their own, then the numeric bound.
  switch (row.form) {
  case SettingForm::TEXT:
  case SettingForm::NAME:
  case SettingForm::LINES:
    text.printf("text");
    if (row.form == SettingForm::LINES) text.printf(", | for a line break");
    return;
  case SettingForm::LEVEL:
  case SettingForm::CHOICE: {
    const char* const* names = row.form == SettingForm::LEVEL ? LEVEL_NAMES : row.names;
    size_t count =
        row.form == SettingForm::LEVEL ? sizeof(LEVEL_NAMES) / sizeof(LEVEL_NAMES[0]) : row.name_count;
    // The separator goes before each name but the first: a, b, c give "a|b|c".
    for (size_t i = 0; i < count; i++) text.printf(i ? "|%s" : "%s", names[i]);
    return;
  }
  default:
    break;
  }
  switch (row.id) {
  case SettingId::RADIO:
    text.printf("FREQ,BW,SF,CR");
    return;
  case SettingId::PRIVATE_KEY:
    text.printf("128 hex digits");
    return;
  default:
    break;
  }
  switch (row.bound) {
  case Bound::FLAG:
    text.printf("on|off");
    break;
  case Bound::RANGE:
    // %.10g drops trailing zeros, so bounds of 0.5 and 12 print as "0.5..12".
    text.printf("%.10g..%.10g", row.lo, row.hi);
    break;
  case Bound::OFF_OR_RANGE:
    // The leading 0 is the off value, allowed although it lies outside the range: "0,60..240".
    text.printf("0,%.10g..%.10g", row.lo, row.hi);
    break;
  case Bound::NONE:
    text.printf("number");
    break;
  }
}

} // namespace

// Counts with the same test by which formatSettingLine numbers the rows. Change both together, or
// indexes and count drift apart.
int CommonCLI::settingCount(bool local) {
  int n = 0;
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->key != nullptr && s->settable(local)) n++;
  }
  return n;
}

// index runs from 0 to settingCount(local) - 1 for the same local; any other index gives an empty
// line.
void CommonCLI::formatSettingLine(int index, bool local, char* out, size_t size) {
  const Setting* row = nullptr;
  int n = 0;
  for (const Setting* s = settingsBegin(); s != settingsEnd() && row == nullptr; s++) {
    // n++ is reached only when the tests before it hold, so rows without a key or closed to this
    // sender take no number.
    if (s->key != nullptr && s->settable(local) && n++ == index) row = s;
  }
  if (row == nullptr) {
    replyf(out, size, "%s", "");
    return;
  }
  char range[48];
  settingRange(*row, range, sizeof(range));
  char value[REPLY_SIZE];
  const char* shown = value;
  // Tested first, so a secret value is not even formatted into the local buffer.
  if (row->isSecret()) {
    shown = "(secret)";
  } else if (!row->gettable(local)) {
    // The sender may set this key but not read it, so a dash stands in for the value.
    shown = "-";
  } else {
    formatSettingValue(*row, value, sizeof(value));
    // The list shows the value without the reply prefix. Replies that have none, such as the extra
    // spreading factors, are shown whole.
    if (strncmp(value, "> ", 2) == 0) shown = value + 2;
    if (strcmp(value, UNSUPPORTED_REPLY) == 0) shown = "unsupported";
  }
  // A line reads, for example, "KEY on|off (at restart): off", with the note only on rows marked
  // for restart.
  replyf(out, size, "%s %s%s: %s", row->key, range, row->restart ? " (at restart)" : "", shown);
}
