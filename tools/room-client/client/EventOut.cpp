#include "EventOut.h"

#include "HostClocks.h"

#include <helpers/AdvertDataHelpers.h>

#include <cmath>

namespace roomclient {

JsonText JsonText::str(const std::string& text) {
  // Bytes that are not well-formed UTF-8 become U+FFFD, so that every line is valid JSON.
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
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        char buf[8];
        snprintf(buf, sizeof(buf), "\\u%04x", c);
        out += buf;
      } else {
        out += char(c);
      }
    }
  }
  return JsonText(out + "\"");
}

JsonText JsonText::num(double v) {
  if (!std::isfinite(v)) return JsonText("null");
  char buf[40];
  snprintf(buf, sizeof(buf), "%.15g", v);
  return JsonText(buf);
}

JsonText JsonText::integer(long long v) {
  return JsonText(std::to_string(v));
}

JsonText JsonText::boolean(bool b) {
  return JsonText(b ? "true" : "false");
}

JsonText JsonText::array(const std::vector<JsonText>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); i++) s += (i ? "," : "") + items[i].text();
  return JsonText(s + "]");
}

JsonText JsonText::object(const std::vector<std::pair<std::string, JsonText>>& fields) {
  std::string s = "{";
  for (size_t i = 0; i < fields.size(); i++)
    s += (i ? "," : "") + str(fields[i].first).text() + ":" + fields[i].second.text();
  return JsonText(s + "}");
}

std::string EventSink::jsonLine(const Event& e, double t) {
  char tbuf[32];
  snprintf(tbuf, sizeof(tbuf), "%.3f", t);
  std::string s = "{\"event\":" + JsonText::str(e.name).text() + ",\"t\":" + tbuf;
  for (const auto& f : e.fields) s += "," + JsonText::str(f.first).text() + ":" + f.second.text();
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
