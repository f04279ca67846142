#include "medium/Json.h"

#include <cerrno>
#include <cstdlib>

namespace ether {

namespace {

constexpr int MAX_DEPTH = 64;

class Reader {
 public:
  Reader(const std::string& s, JsonError& err) : _s(s), _err(err) {}

  bool document(JsonValue& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    if (_pos != _s.size()) return fail("unexpected text after the end of the document");
    return true;
  }

 private:
  const std::string& _s;
  JsonError& _err;
  size_t _pos = 0;
  int _line = 1;
  int _col = 1;

  bool fail(const std::string& msg) {
    _err.line = _line;
    _err.column = _col;
    _err.message = msg;
    return false;
  }

  bool atEnd() const { return _pos >= _s.size(); }
  char peek() const { return atEnd() ? '\0' : _s[_pos]; }
  void advance() {
    if (_s[_pos] == '\n') {
      _line++;
      _col = 1;
    } else if ((uint8_t(_s[_pos]) & 0xC0) != 0x80) {
      _col++; // count characters, not UTF-8 continuation bytes
    }
    _pos++;
  }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  bool literal(const char* word) {
    for (const char* w = word; *w; w++) {
      if (peek() != *w) return fail(std::string("invalid literal, expected '") + word + "'");
      advance();
    }
    return true;
  }

  bool value(JsonValue& v, int depth) {
    v.line = _line;
    v.column = _col;
    if (atEnd()) return fail("unexpected end of file, expected a value");
    switch (peek()) {
    case '{':
      return object(v, depth + 1);
    case '[':
      return array(v, depth + 1);
    case '"':
      v.kind = JsonValue::STRING;
      return string(v.text);
    case 't':
      v.kind = JsonValue::BOOLEAN;
      v.boolean = true;
      return literal("true");
    case 'f':
      v.kind = JsonValue::BOOLEAN;
      v.boolean = false;
      return literal("false");
    case 'n':
      v.kind = JsonValue::NUL;
      return literal("null");
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(v);
      return fail(std::string("unexpected character '") + peek() + "', expected a value");
    }
  }

  bool object(JsonValue& v, int depth) {
    if (depth > MAX_DEPTH) return fail("nesting too deep");
    v.kind = JsonValue::OBJECT;
    advance(); // {
    skipSpace();
    if (peek() == '}') {
      advance();
      return true;
    }
    for (;;) {
      skipSpace();
      if (peek() != '"') return fail("expected a key in double quotes");
      std::string key;
      int key_line = _line, key_col = _col;
      if (!string(key)) return false;
      if (v.member(key)) {
        _line = key_line;
        _col = key_col;
        return fail("duplicate key \"" + key + "\"");
      }
      skipSpace();
      if (peek() != ':') return fail("expected ':' after a key");
      advance();
      skipSpace();
      v.members.emplace_back(key, JsonValue{});
      if (!value(v.members.back().second, depth)) return false;
      skipSpace();
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == '}') {
        advance();
        return true;
      }
      return fail("expected ',' or '}' in an object");
    }
  }

  bool array(JsonValue& v, int depth) {
    if (depth > MAX_DEPTH) return fail("nesting too deep");
    v.kind = JsonValue::ARRAY;
    advance(); // [
    skipSpace();
    if (peek() == ']') {
      advance();
      return true;
    }
    for (;;) {
      skipSpace();
      v.items.emplace_back();
      if (!value(v.items.back(), depth)) return false;
      skipSpace();
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == ']') {
        advance();
        return true;
      }
      return fail("expected ',' or ']' in an array");
    }
  }

  bool digits() {
    if (!(peek() >= '0' && peek() <= '9')) return fail("expected a digit");
    while (peek() >= '0' && peek() <= '9') advance();
    return true;
  }

  bool number(JsonValue& v) {
    size_t start = _pos;
    if (peek() == '-') advance();
    if (peek() == '0') {
      advance();
      if (peek() >= '0' && peek() <= '9') return fail("numbers must not have leading zeros");
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      advance();
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      advance();
      if (peek() == '+' || peek() == '-') advance();
      if (!digits()) return false;
    }
    v.kind = JsonValue::NUMBER;
    v.text = _s.substr(start, _pos - start);
    errno = 0;
    v.number = std::strtod(v.text.c_str(), nullptr);
    if (errno == ERANGE && (v.number > 1.0 || v.number < -1.0)) return fail("number out of range");
    return true;
  }

  bool hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; i++) {
      char c = peek();
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = uint32_t(c - 'A' + 10);
      else
        return fail("expected four hex digits after \\u");
      out = out * 16 + d;
      advance();
    }
    return true;
  }

  static void appendUtf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += char(cp);
    } else if (cp < 0x800) {
      s += char(0xC0 | (cp >> 6));
      s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += char(0xE0 | (cp >> 12));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    } else {
      s += char(0xF0 | (cp >> 18));
      s += char(0x80 | ((cp >> 12) & 0x3F));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    }
  }

  bool escape(std::string& out) {
    advance(); // backslash
    char c = peek();
    const char* simple = "\"\\/bfnrt";
    const char* meaning = "\"\\/\b\f\n\r\t";
    for (int i = 0; simple[i]; i++) {
      if (c == simple[i]) {
        out += meaning[i];
        advance();
        return true;
      }
    }
    if (c != 'u') return fail("invalid escape in a string");
    advance();
    uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate in a \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      if (peek() != '\\') return fail("unpaired surrogate in a \\u escape");
      advance();
      if (peek() != 'u') return fail("unpaired surrogate in a \\u escape");
      advance();
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate in a \\u escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, cp);
    return true;
  }

  // One UTF-8 encoded character of two or more bytes, checked for shortest form and range.
  bool utf8(std::string& out) {
    uint8_t b0 = uint8_t(peek());
    int extra;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      cp = b0 & 0x07;
    } else {
      return fail("invalid UTF-8 in a string");
    }
    out += char(b0);
    advance();
    for (int i = 0; i < extra; i++) {
      uint8_t b = uint8_t(peek());
      if (atEnd() || (b & 0xC0) != 0x80) return fail("invalid UTF-8 in a string");
      cp = (cp << 6) | (b & 0x3F);
      out += char(b);
      advance();
    }
    static const uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fail("invalid UTF-8 in a string");
    return true;
  }

  bool string(std::string& out) {
    advance(); // opening quote
    for (;;) {
      if (atEnd()) return fail("unterminated string");
      uint8_t c = uint8_t(peek());
      if (c == '"') {
        advance();
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        if (!utf8(out)) return false;
      } else {
        out += char(c);
        advance();
      }
    }
  }
};

} // namespace

const JsonValue* JsonValue::member(const std::string& key) const {
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

bool JsonValue::asUint32(uint32_t& out) const {
  if (kind != NUMBER || text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return false;
  out = uint32_t(v);
  return true;
}

bool parseJson(const std::string& text, JsonValue& out, JsonError& err) {
  out = JsonValue{};
  return Reader(text, err).document(out);
}

const char* jsonKindName(JsonValue::Kind k) {
  switch (k) {
  case JsonValue::NUL:
    return "null";
  case JsonValue::BOOLEAN:
    return "a boolean";
  case JsonValue::NUMBER:
    return "a number";
  case JsonValue::STRING:
    return "a string";
  case JsonValue::ARRAY:
    return "an array";
  case JsonValue::OBJECT:
    return "an object";
  }
  return "?";
}

} // namespace ether
