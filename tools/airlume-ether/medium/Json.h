#pragma once
// The topology file's JSON as a tree that knows where each value stands. nlohmann-json reads it
// strictly (RFC 8259: no comments, no trailing commas, valid UTF-8 and escapes only); on top of that,
// duplicate keys and nesting deeper than 64 are refused. Errors name the line and column where
// reading stopped.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ether {

struct JsonValue {
  enum Kind { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
  Kind kind = NUL;
  bool boolean = false;
  double number = 0;
  std::string text; // a string's content, or a number's literal as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members; // in file order
  int line = 1;
  int column = 1;

  const JsonValue* member(const std::string& key) const;
  // A number written as a plain non-negative integer that fits 32 bits.
  bool asUint32(uint32_t& out) const;
};

struct JsonError {
  int line = 0;
  int column = 0;
  std::string message;
};

bool parseJson(const std::string& text, JsonValue& out, JsonError& err);

const char* jsonKindName(JsonValue::Kind k);

} // namespace ether
