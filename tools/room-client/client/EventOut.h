#pragma once
// What the client reports, in two forms: one readable line for people, or one JSON object per line
// for scripts. Every event has a name, a time and named fields.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace roomclient {

// A value of an event's JSON line; objects keep their keys in the order they were added.
using Json = nlohmann::ordered_json;

// A string for the line: bytes that are not well-formed UTF-8 become U+FFFD, so every line is JSON.
Json jsonString(const std::string& s);
// A number to 15 significant digits (whole numbers without a fraction), or null when not finite.
Json jsonNumber(double v);

struct Event {
  std::string name;
  std::vector<std::pair<std::string, Json>> fields;
  std::string human; // the line shown to people

  Event(std::string n, std::string h) : name(std::move(n)), human(std::move(h)) {}
  Event& add(const std::string& key, Json value) {
    fields.emplace_back(key, std::move(value));
    return *this;
  }
  Event& add(const std::string& key, const std::string& s) { return add(key, jsonString(s)); }
  Event& add(const std::string& key, const char* s) { return add(key, jsonString(s)); }
  Event& add(const std::string& key, long long v) { return add(key, Json(v)); }
  Event& add(const std::string& key, bool b) { return add(key, Json(b)); }
};

class EventSink {
 public:
  EventSink(FILE* out, bool json) : _out(out), _json(json) {}
  void emit(const Event& e);
  bool json() const { return _json; }
  // The JSON line of an event at time t (seconds since 1970).
  static std::string jsonLine(const Event& e, double t);

 private:
  FILE* _out;
  bool _json;
};

// Text from the air made safe for a terminal: control characters (C0, DEL and C1) and bytes that are
// not well-formed UTF-8 become '?'.
std::string printable(const std::string& s);
// Text of several lines made printable line by line: each line end (LF or CR LF) starts a new line
// that begins with indent, so that no line of the text can pass for one of the client's own.
std::string printableLines(const std::string& s, const std::string& indent);
// The same into a fixed buffer of size bytes (with its terminator), cut before a character.
void copyPrintable(char* dest, size_t size, const std::string& src);

} // namespace roomclient
