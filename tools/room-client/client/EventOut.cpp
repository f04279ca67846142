#include "EventOut.h"

#include "HostClocks.h"

#include <helpers/AdvertDataHelpers.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace roomclient {

namespace {

std::string dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

Json jsonString(const std::string& text) {
  std::string s;
  for (size_t i = 0; i < text.size();) {
    size_t n = mesh::validUtf8PrefixLength(text.c_str() + i, text.size() - i);
    s.append(text, i, n);
    i += n;
    if (i < text.size()) {
      s += "\xEF\xBF\xBD";
      i++;
    }
  }
  return s;
}

Json jsonNumber(double v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[40];
  snprintf(buf, sizeof(buf), "%.15g", v);
  if (std::strpbrk(buf, ".e") == nullptr) return std::stoll(buf); // the library would add ".0"
  return std::strtod(buf, nullptr);
}

// The time keeps exactly three decimals, which a JSON library would shorten: the line's outer object
// is laid out here, every value in it is the library's.
std::string EventSink::jsonLine(const Event& e, double t) {
  char tbuf[32];
  snprintf(tbuf, sizeof(tbuf), "%.3f", t);
  std::string s = "{\"event\":" + dump(jsonString(e.name)) + ",\"t\":" + tbuf;
  for (const auto& f : e.fields) s += "," + dump(jsonString(f.first)) + ":" + dump(f.second);
  return s + "}";
}

void EventSink::emit(const Event& e) {
  if (_json) {
    std::fprintf(_out, "%s\n", jsonLine(e, wallSeconds()).c_str());
  } else {
    std::fprintf(_out, "%s\n", e.human.c_str());
  }
  std::fflush(_out);
}

std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

} // namespace roomclient
