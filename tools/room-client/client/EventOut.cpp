#include "EventOut.h"

#include "HostClocks.h"

#include <helpers/AdvertDataHelpers.h>

#include <algorithm>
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

namespace {

// Byte count of the well-formed UTF-8 character at s[i], 0 when the bytes there are none.
size_t characterLength(const std::string& s, size_t i) {
  unsigned char lead = static_cast<unsigned char>(s[i]);
  size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  return mesh::validUtf8PrefixLength(s.c_str() + i, n) == n ? n : 0;
}

} // namespace

std::string printable(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = characterLength(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // C0 and DEL; C1 (U+0080-U+009F, such as CSI) is 0xC2 0x80-0x9F in UTF-8, and a lone byte
    // 0x80-0x9F is C1 itself to a terminal that reads 8-bit text.
    bool control =
        n == 1 ? c < 0x20 || c == 0x7F : n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    if (n == 0 || control) {
      out += '?';
      i += n ? n : 1;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string printableLines(const std::string& s, const std::string& indent) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = s.find('\n', start);
    std::string line = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    out += printable(line);
    if (end == std::string::npos || end + 1 == s.size()) return out;
    out += "\n" + indent;
    start = end + 1;
  }
}

void copyPrintable(char* dest, size_t size, const std::string& src) {
  if (size == 0) return;
  std::string text = printable(src);
  size_t n = std::min(text.size(), size - 1);
  // Cut before a character, not inside one.
  if (n < text.size())
    while (n > 0 && mesh::isUtf8Continuation(static_cast<uint8_t>(text[n]))) n--;
  memcpy(dest, text.data(), n);
  dest[n] = 0;
}

} // namespace roomclient
