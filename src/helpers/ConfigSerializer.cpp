/*
 * Saves and loads settings as brace-delimited key:value text from one description of the members,
 * structure(), whose def calls either write a member or pick up its value. Saving runs structure()
 * once. Loading feeds the stream through a character-driven tokenizer and runs structure() again
 * for every value token, so that the def with the matching key and depth takes it. Members the
 * text does not mention keep their values, and keys no def asks for are ignored. The drivers and
 * nested groups share one Context, set only while a pass runs, so def must be called from within
 * structure().
 */
#include "helpers/ConfigSerializer.h"

#include <Utils.h>
#include <helpers/CommandText.h>
#include <helpers/TxtDataHelpers.h>

#include <cstdlib>
#include <cmath>
#include <cstring>

namespace {

bool isBlankChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isKeyChar(char c) {
  // Digits are not key characters, so a def key containing one could be written but not read back.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isValueChar(char c) {
  // Characters of an unquoted value: enough for decimal numbers and for true and false.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.';
}

long toLong(const char* s) {
  return strtol(s, nullptr, 10);
}

} // namespace

// ---- reading: the tokenizer ----

int ConfigSerializer::Context::endToken(uint8_t next_mode, int result) {
  // The text stays in rd_buf after the length is reset, so the token has to be used before the
  // next one starts to overwrite it.
  rd_buf[rd_len] = 0;
  rd_len = 0;
  rd_mode = next_mode;
  return result;
}

// Collects a key up to its colon. Blanks are skipped only before the first character, so a blank
// inside a key or before the colon is an error, as is a colon with no key.
int ConfigSerializer::Context::stepKey(char c) {
  if (c == ':' && rd_len > 0) return endToken(MODE_VALUE, TK_KEY);
  if (isBlankChar(c) && rd_len == 0) return TK_MORE;
  if (isKeyChar(c) && rd_len < MAX_KEY_LEN) {
    rd_buf[rd_len++] = c;
    rd_mode = MODE_KEY;
    return TK_MORE;
  }
  return TK_ERROR;
}

// Consumes one character per call and returns TK_MORE until a token is complete, so the caller
// loops on it.
int ConfigSerializer::Context::readNext() {
  char c;
  if (pending != 0) {
    c = pending;
    pending = 0;
  } else {
    if (_in == nullptr) return TK_END;
    int b = _in->read();
    if (b < 0) return TK_END;
    c = static_cast<char>(b);
  }

  switch (rd_mode) {
  case MODE_START:
    if (c == '{') {
      rd_mode = MODE_KEY;
      return TK_OPEN;
    }
    return isBlankChar(c) ? TK_MORE : TK_ERROR;

  case MODE_KEY:
    return stepKey(c);

  case MODE_VALUE:
    // The first non-blank character decides the kind of value: a quote opens a string, a brace a
    // group, anything else must begin a bare value. A comma straight after the colon is therefore
    // an error.
    if (rd_len == 0) {
      if (isBlankChar(c)) return TK_MORE;
      if (c == '"') {
        rd_mode = MODE_STRING;
        return TK_MORE;
      }
      if (c == '{') {
        rd_mode = MODE_KEY;
        return TK_OPEN;
      }
    }
    if (isValueChar(c) && rd_len < MAX_TOKEN_LEN) {
      rd_buf[rd_len++] = c;
      return TK_MORE;
    }
    if ((c == ',' || c == '}' || isBlankChar(c)) && rd_len > 0) {
      // The character that ends a bare value also has a meaning of its own, so it is kept for the
      // next call: "7}" yields the value 7 and then TK_CLOSE.
      pending = c;
      return endToken(MODE_AFTER_VALUE, TK_VALUE);
    }
    return TK_ERROR;

  case MODE_STRING:
    // An empty string is a valid value here, unlike an empty bare one.
    if (c == '"') return endToken(MODE_AFTER_VALUE, TK_VALUE);
    if (c == '\\') {
      rd_mode = MODE_ESCAPE;
      return TK_MORE;
    }
    if (rd_len >= MAX_TOKEN_LEN) return TK_ERROR;
    rd_buf[rd_len++] = c;
    return TK_MORE;

  case MODE_ESCAPE:
    if (rd_len >= MAX_TOKEN_LEN) return TK_ERROR;
    if (c == 'n')
      c = '\n';
    else if (c == 'r')
      c = '\r';
    else if (c != '"' && c != '/' && c != '\\')
      return TK_ERROR;
    rd_buf[rd_len++] = c;
    rd_mode = MODE_STRING;
    return TK_MORE;

  case MODE_AFTER_VALUE:
    if (c == ',') {
      // A key has to follow a comma, so a trailing comma before a closing brace is an error.
      rd_mode = MODE_KEY;
      return TK_MORE;
    }
    if (c == '}') {
      rd_mode = MODE_AFTER_CLOSE;
      return TK_CLOSE;
    }
    return isBlankChar(c) ? TK_MORE : TK_ERROR;

  case MODE_AFTER_CLOSE:
    if (c == '}') return TK_CLOSE;
    if (c == ',') {
      rd_mode = MODE_KEY;
      return TK_MORE;
    }
    return stepKey(c); // blanks are skipped and a key may start without a comma

  default:
    return TK_ERROR;
  }
}

bool ConfigSerializer::Context::keyMatch(int depth, const char* key) const {
  return depth >= 0 && depth <= MAX_DEPTH && strcmp(_keys[depth], key) == 0;
}

void ConfigSerializer::Context::setKey(int depth, const char* key) {
  if (depth < 0 || depth > MAX_DEPTH) return;
  StrHelper::strncpy(_keys[depth], key, sizeof(_keys[depth]));
  // Names left over from an earlier group are cleared, so they cannot match under the new key.
  for (int d = depth + 1; d <= MAX_DEPTH; d++) _keys[d][0] = 0;
}

// ---- the drivers ----

bool ConfigSerializer::saveSerial(Print& out) {
  // The Context lives on this stack frame, which is why _context is cleared before returning.
  Context ctx(out);
  _context = &ctx;
  out.write('{');
  _first = true;
  structure();
  if (out.write('}') != 1) ctx.success = false;
  _context = nullptr;
  return ctx.success;
}

// Tracks brace depth, with the outer brace making the members depth 1. For {a:{b:5}} the keys are
// a at depth 1 and b at depth 2; the value 5 arrives at depth 2, the root's def for a enters its
// group, and the group's def for b takes it. Values are stored as they are read, so a failed load
// may already have changed some members.
bool ConfigSerializer::loadSerial(Stream& in) {
  Context ctx(in);
  _context = &ctx;
  int depth = 0;
  int r;
  while ((r = ctx.readNext()) > 0) {
    if (r == TK_KEY) {
      ctx.setKey(depth, ctx.getToken());
    } else if (r == TK_VALUE) {
      ctx.value_depth = depth;
      _depth = 1;
      structure();
    } else if (r == TK_OPEN) {
      // Keys are kept for depths up to MAX_DEPTH, so deeper nesting fails the load.
      if (depth >= MAX_DEPTH) {
        ctx.success = false;
        break;
      }
      depth++;
    } else if (r == TK_CLOSE) {
      if (depth <= 0) {
        ctx.success = false;
        break;
      }
      depth--;
    }
  }
  // A tokenizer error or a brace still open at the end of input fails the load.
  if (r < 0 || depth != 0 || !ctx.atEndOfDocument()) ctx.success = false;
  _context = nullptr;
  return ctx.success;
}

// ---- members ----

void ConfigSerializer::writeComma() {
  if (_first) {
    _first = false;
  } else {
    _context->file()->write(',');
  }
}

void ConfigSerializer::writeKey(const char* key) {
  writeComma();
  _context->file()->print(key);
  _context->file()->write(':');
}

void ConfigSerializer::writeFixed(double v, int digits) {
  // What is written reads back as written: a value that is not a number is written as 0, one beyond
  // what the text can hold as the nearest it can, one that prints as zero at these digits as 0.
  if (!std::isfinite(v)) v = 0;
  if (v > Print::FLOAT_PRINT_LIMIT) v = Print::FLOAT_PRINT_LIMIT;
  if (v < -Print::FLOAT_PRINT_LIMIT) v = -Print::FLOAT_PRINT_LIMIT;
  // Below half a unit of the last digit the text would be all zeros, possibly with a minus sign.
  // With 4 digits, 0.00004 scales to 0.4 and is written as 0, while 0.00006 scales to 0.6 and is
  // printed.
  if (std::fabs(v) * std::pow(10.0, digits) < 0.5) {
    _context->file()->write('0');
  } else {
    _context->file()->print(v, digits);
  }
}

void ConfigSerializer::writeInt(long v) {
  _context->file()->print(v);
}

// The depth must match as well as the name, so a key of the same name in a nested group is not
// taken for this member.
bool ConfigSerializer::valueIsFor(const char* key) const {
  return _context->value_depth == _depth && _context->keyMatch(_depth, key);
}

void ConfigSerializer::def(const char* key, char* value, size_t max_len) {
  if (writing()) {
    writeKey(key);
    Print* f = _context->file();
    f->write('"');
    // Also stops at max_len, so an array without a terminator is not read past its end.
    for (size_t i = 0; i < max_len && value[i] != 0; i++) {
      char c = value[i];
      if (c == '\n')
        f->print("\\n");
      else if (c == '\r')
        f->print("\\r");
      else if (c == '"')
        f->print("\\\"");
      else if (c == '\\')
        f->print("\\\\");
      else
        f->write(static_cast<uint8_t>(c));
    }
    f->write('"');
  } else if (valueIsFor(key) && max_len > 0) {
    StrHelper::strncpy(value, _context->getToken(), max_len);
  }
}

void ConfigSerializer::def(const char* key, void* value, size_t len) {
  uint8_t* bytes = static_cast<uint8_t*>(value);
  if (writing()) {
    writeKey(key);
    _context->file()->write('"');
    mesh::Utils::printHex(*_context->file(), bytes, len);
    _context->file()->write('"');
  } else if (valueIsFor(key)) {
    // Cleared first, so a token of the wrong length or with a non-hex character leaves zeros, not
    // the old bytes. A 32-byte member needs exactly 64 digits.
    memset(bytes, 0, len);
    const char* hex = _context->getToken();
    if (strlen(hex) == 2 * len && allHexDigits(hex)) mesh::Utils::fromHex(bytes, static_cast<int>(len), hex);
  }
}

void ConfigSerializer::def(const char* key, int& value) {
  if (writing()) {
    writeKey(key);
    writeInt(value);
  } else if (valueIsFor(key)) {
    value = static_cast<int>(toLong(_context->getToken()));
  }
}

void ConfigSerializer::def(const char* key, unsigned int& value) {
  if (writing()) {
    writeKey(key);
    _context->file()->print(static_cast<unsigned long>(value));
  } else if (valueIsFor(key)) {
    value = static_cast<unsigned int>(toLong(_context->getToken()));
  }
}

void ConfigSerializer::def(const char* key, short& value) {
  if (writing()) {
    writeKey(key);
    writeInt(value);
  } else if (valueIsFor(key)) {
    value = static_cast<short>(toLong(_context->getToken()));
  }
}

void ConfigSerializer::def(const char* key, unsigned short& value) {
  if (writing()) {
    writeKey(key);
    writeInt(value);
  } else if (valueIsFor(key)) {
    value = static_cast<unsigned short>(toLong(_context->getToken()));
  }
}

void ConfigSerializer::def(const char* key, unsigned char& value) {
  if (writing()) {
    writeKey(key);
    writeInt(value);
  } else if (valueIsFor(key)) {
    // The cast keeps the low 8 bits: 300 in the text loads as 44.
    value = static_cast<unsigned char>(toLong(_context->getToken()));
  }
}

void ConfigSerializer::def(const char* key, signed char& value) {
  if (writing()) {
    writeKey(key);
    writeInt(value);
  } else if (valueIsFor(key)) {
    value = static_cast<signed char>(toLong(_context->getToken()));
  }
}

void ConfigSerializer::def(const char* key, bool& value) {
  if (writing()) {
    writeKey(key);
    _context->file()->print(value ? "true" : "false");
  } else if (valueIsFor(key)) {
    const char* t = _context->getToken();
    // Any non-zero number also counts as true; other text gives false.
    value = strcmp(t, "true") == 0 || toLong(t) != 0;
  }
}

void ConfigSerializer::def(const char* key, double& value) {
  if (writing()) {
    writeKey(key);
    writeFixed(value, 6);
  } else if (valueIsFor(key)) {
    value = strtod(_context->getToken(), nullptr);
  }
}

void ConfigSerializer::def(const char* key, float& value) {
  if (writing()) {
    writeKey(key);
    // Four decimals for a float against six for a double, so finer fractions are rounded away on
    // saving.
    writeFixed(value, 4);
  } else if (valueIsFor(key)) {
    value = static_cast<float>(strtod(_context->getToken(), nullptr));
  }
}

// Writes or reads a nested group by lending it this pass's Context. When saving, the group starts
// its own comma tracking. When loading, it is entered only if the value lies deeper than this
// level and the key at this level is the group's, which keeps equal names in two groups apart.
void ConfigSerializer::def(const char* key, ConfigSerializer& group) {
  if (writing()) {
    writeKey(key);
    Print* f = _context->file();
    f->write('{');
    group._context = _context;
    group._first = true;
    group.structure();
    if (f->write('}') != 1) _context->success = false;
    group._context = nullptr;
  } else if (_context->value_depth > _depth && _context->keyMatch(_depth, key)) {
    group._context = _context;
    // The group's members sit one level below this one, and valueIsFor compares against that
    // depth.
    group._depth = static_cast<int8_t>(_depth + 1);
    group.structure();
    group._context = nullptr;
  }
}
