#pragma once
// What the client reports, in two forms: one readable line for people, or one JSON object per line
// for scripts. Every event has a name, a time and named fields.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace roomclient {

// A JSON value written as it will appear on the line.
class JsonText {
 public:
  static JsonText str(const std::string& s);
  static JsonText num(double v);
  static JsonText integer(long long v);
  static JsonText boolean(bool b);
  static JsonText raw(std::string json) { return JsonText(std::move(json)); }
  static JsonText array(const std::vector<JsonText>& items);
  static JsonText object(const std::vector<std::pair<std::string, JsonText>>& fields);
  const std::string& text() const { return _text; }

 private:
  explicit JsonText(std::string t) : _text(std::move(t)) {}
  std::string _text;
};

struct Event {
  std::string name;
  std::vector<std::pair<std::string, JsonText>> fields;
  std::string human; // the line shown to people

  Event(std::string n, std::string h) : name(std::move(n)), human(std::move(h)) {}
  Event& add(const std::string& key, JsonText value) {
    fields.emplace_back(key, std::move(value));
    return *this;
  }
  Event& add(const std::string& key, const std::string& s) { return add(key, JsonText::str(s)); }
  Event& add(const std::string& key, const char* s) { return add(key, JsonText::str(s)); }
  Event& add(const std::string& key, long long v) { return add(key, JsonText::integer(v)); }
  Event& add(const std::string& key, bool b) { return add(key, JsonText::boolean(b)); }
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

// Text from the air made safe for a terminal: control characters become '?'.
std::string printable(const std::string& s);

} // namespace roomclient
