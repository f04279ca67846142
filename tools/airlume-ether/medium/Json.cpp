#include "medium/Json.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace ether {

namespace {

using nlohmann::json;

constexpr int MAX_DEPTH = 64;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// nlohmann-json reads and checks the text (grammar, escapes, UTF-8, numbers). This handler builds the
// tree of its events, refuses duplicate keys and deep nesting, and says where each value begins: the
// library reports no positions for values, so each event's token is found again in the text, which
// the library has already checked up to there.
class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  TreeBuilder(const std::string& text, JsonValue& root, JsonError& err) : _s(text), _root(root), _err(err) {}

  bool null() override {
    add(JsonValue::NUL);
    return true;
  }
  bool boolean(bool b) override {
    add(JsonValue::BOOLEAN)->boolean = b;
    return true;
  }
  bool number_integer(number_integer_t) override { return number(); }
  bool number_unsigned(number_unsigned_t) override { return number(); }
  bool number_float(number_float_t, const string_t&) override { return number(); }
  bool string(string_t& s) override {
    add(JsonValue::STRING)->text = s;
    return true;
  }
  bool binary(binary_t&) override { return false; } // JSON text has no binary values
  bool start_object(std::size_t) override { return open(JsonValue::OBJECT); }
  bool start_array(std::size_t) override { return open(JsonValue::ARRAY); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    const size_t at = token(true);
    if (_open.back()->member(k)) return failAt(at, "duplicate key \"" + k + "\"");
    _key = k;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (ex.id == 406) return failAt(position, "number out of range");
    // The message reads "... while parsing CONTEXT - PROBLEM[; expected ...]".
    const std::string what = ex.what();
    const size_t c = what.find("while parsing "), dash = what.find(" - ", c);
    if (c == std::string::npos || dash == std::string::npos) return failAt(position, what);
    const std::string context = what.substr(c + 14, dash - c - 14), problem = what.substr(dash + 3);
    const bool unexpected_token = problem.rfind("unexpected ", 0) == 0;
    const bool trailing = problem.find("; expected end of input") != std::string::npos;

    if (context == "value" && !trailing) {
      const size_t at = nextStart(tookSeparator());
      if (!unexpected_token) return lexerError(position, at, problem);
      return failAt(at, at >= _s.size()
                            ? "unexpected end of file, expected a value"
                            : std::string("unexpected character '") + _s[at] + "', expected a value");
    }
    // The other contexts refuse the token that follows the last one read (after a comma, for a key).
    const size_t at = nextStart(context == "object key" && _last != Last::START);
    if (!unexpected_token && context == "object key" && at < _s.size() && _s[at] == '"')
      return lexerError(position, at, problem);
    if (_last == Last::ZERO && at == _end && digitAt(at))
      return failAt(at, "numbers must not have leading zeros");
    if (trailing) return failAt(at, "unexpected text after the end of the document");
    if (context == "object key") return failAt(at, "expected a key in double quotes");
    if (context == "object separator") return failAt(at, "expected ':' after a key");
    if (context == "object") return failAt(at, "expected ',' or '}' in an object");
    return failAt(at, "expected ',' or ']' in an array");
  }

  bool failed() const { return _failed; }

 private:
  // The last event's token: none yet, '{' or '[', a number written 0 or -0, or another.
  enum class Last { NONE, START, ZERO, OTHER };
  const std::string& _s;
  JsonValue& _root;
  JsonError& _err;
  std::vector<JsonValue*> _open; // the objects and arrays being filled, innermost last
  std::string _key;              // of the next member
  size_t _start = 0, _end = 0;   // the last event's token
  Last _last = Last::NONE;
  bool _failed = false;
  // Line and column of offset _pos_at, counted in characters, so that positions are found in one pass.
  size_t _pos_at = 0;
  int _line = 1, _col = 1;

  // Before a key or value, the parser has taken a ',' or ':' unless it follows '{', '[' or nothing.
  bool tookSeparator() const { return _last != Last::START && _last != Last::NONE; }

  // Where the next token begins: after white space and, when the parser has taken one, a separator.
  size_t nextStart(bool after_separator) const {
    size_t i = _end;
    while (i < _s.size() && isSpace(_s[i])) i++;
    if (after_separator && i < _s.size() && (_s[i] == ',' || _s[i] == ':')) {
      i++;
      while (i < _s.size() && isSpace(_s[i])) i++;
    }
    return i;
  }

  bool digitAt(size_t i) const { return i < _s.size() && _s[i] >= '0' && _s[i] <= '9'; }

  // The end of a number the library has read: sign, integer part, fraction, exponent.
  size_t numberEnd(size_t i) const {
    if (i < _s.size() && _s[i] == '-') i++;
    if (i < _s.size() && _s[i] == '0')
      i++;
    else
      while (digitAt(i)) i++;
    if (i < _s.size() && _s[i] == '.')
      for (i++; digitAt(i);) i++;
    if (i < _s.size() && (_s[i] == 'e' || _s[i] == 'E')) {
      i++;
      if (i < _s.size() && (_s[i] == '+' || _s[i] == '-')) i++;
      while (digitAt(i)) i++;
    }
    return i;
  }

  // Finds the token of the event at hand: where it begins, and by its kind where it ends.
  size_t token(bool key_or_value) {
    const size_t at = nextStart(key_or_value && tookSeparator());
    const char c = at < _s.size() ? _s[at] : '\0';
    size_t end = at + 1;
    if (c == '"') {
      for (bool escaped = false; end < _s.size() && (escaped || _s[end] != '"'); end++)
        escaped = !escaped && _s[end] == '\\';
      end++;
    } else if (c == 't' || c == 'n') {
      end = at + 4;
    } else if (c == 'f') {
      end = at + 5;
    } else if (c != '{' && c != '[' && c != '}' && c != ']') {
      end = numberEnd(at);
    }
    const std::string written = _s.substr(at, end - at);
    _last = c == '{' || c == '[' ? Last::START : written == "0" || written == "-0" ? Last::ZERO : Last::OTHER;
    _start = at;
    _end = end;
    return at;
  }

  JsonValue* add(JsonValue::Kind kind) {
    const size_t at = token(true);
    JsonValue* v = &_root;
    if (!_open.empty()) {
      JsonValue& parent = *_open.back();
      if (parent.kind == JsonValue::OBJECT) {
        parent.members.emplace_back(_key, JsonValue{});
        v = &parent.members.back().second;
      } else {
        parent.items.emplace_back();
        v = &parent.items.back();
      }
    }
    v->kind = kind;
    place(at, v->line, v->column);
    return v;
  }

  bool number() {
    JsonValue* v = add(JsonValue::NUMBER);
    v->text = _s.substr(_start, _end - _start);
    v->number = std::strtod(v->text.c_str(), nullptr); // keeps the sign of -0
    return true;
  }

  bool open(JsonValue::Kind kind) {
    if (int(_open.size()) >= MAX_DEPTH) return failAt(nextStart(tookSeparator()), "nesting too deep");
    _open.push_back(add(kind));
    return true;
  }

  bool close() {
    token(false);
    _open.pop_back();
    return true;
  }

  // A token the library could not read: it counts its position after the character it refused, and
  // that character is the place, except for a character that cannot begin a value at all.
  bool lexerError(size_t position, size_t token_start, const std::string& problem) {
    const size_t at = position > 0 ? position - 1 : 0;
    if (problem.find("control character") != std::string::npos)
      return failAt(at, "control character in a string");
    if (problem.find("ill-formed UTF-8") != std::string::npos) return failAt(at, "invalid UTF-8 in a string");
    if (problem.find("missing closing quote") != std::string::npos) return failAt(at, "unterminated string");
    if (problem.find("4 hex digits") != std::string::npos)
      return failAt(at, "expected four hex digits after \\u");
    // A surrogate whose partner is missing is refused after its four hex digits.
    const bool after_hex = at >= 5 && _s[at - 4] == 'u' && _s[at - 5] == '\\';
    if (problem.find("surrogate") != std::string::npos)
      return failAt(after_hex ? at + 1 : at, "unpaired surrogate in a \\u escape");
    if (problem.find("after backslash") != std::string::npos) return failAt(at, "invalid escape in a string");
    if (problem.find("invalid number") != std::string::npos) return failAt(at, "expected a digit");
    const char first = token_start < _s.size() ? _s[token_start] : '\0';
    if (first == 't') return failAt(at, "invalid literal, expected 'true'");
    if (first == 'f') return failAt(at, "invalid literal, expected 'false'");
    if (first == 'n') return failAt(at, "invalid literal, expected 'null'");
    return failAt(token_start, std::string("unexpected character '") + first + "', expected a value");
  }

  void place(size_t offset, int& line, int& column) {
    if (offset < _pos_at) _pos_at = 0, _line = 1, _col = 1;
    for (; _pos_at < offset && _pos_at < _s.size(); _pos_at++) {
      if (_s[_pos_at] == '\n') {
        _line++;
        _col = 1;
      } else if ((uint8_t(_s[_pos_at]) & 0xC0) != 0x80) {
        _col++; // count characters, not UTF-8 continuation bytes
      }
    }
    line = _line;
    column = _col;
  }

  bool failAt(size_t offset, const std::string& message) {
    place(offset, _err.line, _err.column);
    _err.message = message;
    _failed = true;
    return false;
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
  // The library would skip a byte order mark; the file format has none.
  if (!text.empty() && uint8_t(text[0]) == 0xEF) {
    err = {1, 1, std::string("unexpected character '") + text[0] + "', expected a value"};
    return false;
  }
  TreeBuilder builder(text, out, err);
  return json::sax_parse(text, &builder) && !builder.failed();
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
