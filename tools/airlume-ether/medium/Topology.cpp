/*
 * Turns the topology text into a LinkTable in one pass over the parsed JSON. Each reader returns
 * false at the first fault, with its place in the error text, and the callers pass that straight
 * up. Optional fields are read into a variable that already holds its default, so a missing key
 * needs no handling. The default link is settled before the list, since every listed link starts
 * as a copy of it.
 */
#include "medium/Topology.h"

#include "medium/Json.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace ether {

namespace {

std::string where(const JsonValue& v) {
  return "line " + std::to_string(v.line) + ", column " + std::to_string(v.column);
}

// A value in dBm or dB, stored in tenths.
bool readTenths(const JsonValue& obj, const char* key, const std::string& ctx, int16_t& out,
                std::string& error) {
  const JsonValue* v = obj.member(key);
  // A missing key is a success and leaves `out` as the caller set it; this is how defaults
  // survive.
  if (!v) return true;
  if (v->kind != JsonValue::NUMBER) {
    error = where(*v) + ": " + ctx + " \"" + key + "\" must be a number, not " + jsonKindName(v->kind);
    return false;
  }
  double tenths = std::round(v->number * 10.0);
  // Checked before the cast, since converting a double outside the range of int16_t is undefined.
  // Written as a negation so that NaN fails too. -70.25 becomes -702.5, rounds away from zero to
  // -703 and passes; 3276.8 is refused.
  if (!(tenths >= -32768.0 && tenths <= 32767.0)) {
    error = where(*v) + ": " + ctx + " \"" + key + "\" is out of range";
    return false;
  }
  out = int16_t(tenths);
  return true;
}

bool readLoss(const JsonValue& obj, const std::string& ctx, double& out, std::string& error) {
  const JsonValue* v = obj.member("loss");
  if (!v) return true;
  if (v->kind != JsonValue::NUMBER || !(v->number >= 0.0 && v->number <= 1.0)) {
    error = where(*v) + ": " + ctx + " \"loss\" must be a number from 0 to 1";
    return false;
  }
  out = v->number;
  return true;
}

// Refuses misspelled keys, which the optional readers would otherwise take for missing ones: "rsi"
// would silently leave the default rssi in force.
bool onlyKeys(const JsonValue& obj, std::initializer_list<const char*> allowed, const std::string& ctx,
              std::string& error) {
  for (const auto& m : obj.members) {
    bool known = false;
    for (const char* k : allowed) known = known || m.first == k;
    if (!known) {
      error = where(m.second) + ": " + ctx + " has an unknown key \"" + m.first + "\"";
      return false;
    }
  }
  return true;
}

// Overwrites only the fields present in `obj`. It stops at the first bad one, so `p` may be partly
// changed on failure.
bool readParams(const JsonValue& obj, const std::string& ctx, LinkParams& p, std::string& error) {
  return readTenths(obj, "rssi", ctx, p.rssi_x10, error) && readTenths(obj, "snr", ctx, p.snr_x10, error) &&
         readLoss(obj, ctx, p.loss, error);
}

bool readId(const JsonValue& obj, const char* key, const std::string& ctx, uint32_t& out,
            std::string& error) {
  const JsonValue* v = obj.member(key);
  if (!v) {
    // Ids have no default, so a missing key is an error here; with no value to point at, the
    // position is that of the enclosing object.
    error = where(obj) + ": " + ctx + " needs \"" + key + "\"";
    return false;
  }
  if (!v->asUint32(out)) {
    error = where(*v) + ": " + ctx + " \"" + key + "\" must be a node id (an integer from 0 to 4294967295)";
    return false;
  }
  return true;
}

bool readLink(const JsonValue& item, const std::string& ctx, const LinkParams& base, LinkTable& out,
              std::string& error) {
  if (item.kind != JsonValue::OBJECT) {
    error = where(item) + ": " + ctx + " must be an object";
    return false;
  }
  if (!onlyKeys(item, {"a", "b", "rssi", "snr", "loss", "oneway"}, ctx, error)) return false;
  uint32_t a, b;
  if (!readId(item, "a", ctx, a, error) || !readId(item, "b", ctx, b, error)) return false;
  if (a == b) {
    error = where(item) + ": " + ctx + " links node " + std::to_string(a) + " to itself";
    return false;
  }
  // A copy, so one entry's values don't leak into the next. With a default of rssi -90 and snr 3,
  // an entry giving only snr 5 gets -90 and 5.
  LinkParams p = base;
  if (!readParams(item, ctx, p, error)) return false;
  bool oneway = false;
  if (const JsonValue* v = item.member("oneway")) {
    if (v->kind != JsonValue::BOOLEAN) {
      error = where(*v) + ": " + ctx + " \"oneway\" must be true or false";
      return false;
    }
    oneway = v->boolean;
  }
  out.set(a, b, p);
  // The table holds each direction separately. A oneway entry leaves b to a untouched, so that
  // direction keeps an earlier entry or the default, and is closed only if the default is null.
  if (!oneway) out.set(b, a, p);
  return true;
}

} // namespace

bool parseTopology(const std::string& text, LinkTable& out, std::string& error) {
  JsonValue doc;
  JsonError jerr;
  if (!parseJson(text, doc, jerr)) {
    error =
        "line " + std::to_string(jerr.line) + ", column " + std::to_string(jerr.column) + ": " + jerr.message;
    return false;
  }
  if (doc.kind != JsonValue::OBJECT) {
    error = where(doc) + ": the topology must be a JSON object";
    return false;
  }
  if (!onlyKeys(doc, {"default_link", "links", "nodes"}, "the topology", error)) return false;
  // Where the nodes stand, for the tools that drew the links; the medium needs only the links.
  if (const JsonValue* nodes = doc.member("nodes"); nodes && nodes->kind != JsonValue::ARRAY) {
    error = where(*nodes) + ": \"nodes\" must be a list";
    return false;
  }

  // Drops whatever `out` held before, so without "default_link" every pair is linked. Failures
  // above this point leave `out` unchanged; later ones can leave it half filled.
  out = LinkTable::fullMesh();
  // Stays at the built-in values when "default_link" is missing or null, so under null the listed
  // links still have values to start from.
  LinkParams base;
  if (const JsonValue* d = doc.member("default_link")) {
    if (d->kind == JsonValue::NUL) {
      out.setDefault(std::nullopt);
    } else if (d->kind == JsonValue::OBJECT) {
      if (!onlyKeys(*d, {"rssi", "snr", "loss"}, "\"default_link\"", error)) return false;
      if (!readParams(*d, "\"default_link\"", base, error)) return false;
      out.setDefault(base);
    } else {
      error = where(*d) + ": \"default_link\" must be an object or null";
      return false;
    }
  }
  if (const JsonValue* links = doc.member("links")) {
    if (links->kind != JsonValue::ARRAY) {
      error = where(*links) + ": \"links\" must be a list";
      return false;
    }
    // In file order, so that a later entry overwrites an earlier one. The index in messages counts
    // from 0.
    for (size_t i = 0; i < links->items.size(); i++) {
      std::string ctx = "links[" + std::to_string(i) + "]";
      if (!readLink(links->items[i], ctx, base, out, error)) return false;
    }
  }
  return true;
}

bool loadTopologyFile(const std::string& path, LinkTable& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be read";
    return false;
  }
  std::ostringstream buf;
  // An empty file inserts nothing and only marks `buf` as failed, so the parser gets an empty text
  // and decides on it.
  buf << in.rdbuf();
  if (in.bad()) {
    error = "cannot be read";
    return false;
  }
  // No message from here or from the parser names the path; a caller that wants it shown must add
  // it.
  return parseTopology(buf.str(), out, error);
}

} // namespace ether
