#pragma once
// Reads one field of the simulator's one-line board description, such as
// {"chip":"sx1262","max_dbm":22,"fem_part":"none"}. A small scanner, not a JSON parser: it finds the
// first "key" anywhere in the text and takes the value after the next colon, quoted or bare.

#include <cstddef>

// Finds the value of `key` where it stands in json: value points into json and len is its length.
// False (value null, len 0) for an absent text, a missing key or an unterminated quoted value.
bool boardFieldIn(const char* json, const char* key, const char*& value, size_t& len);

// Writes the value of `key` into out (cut to fit, always terminated) and returns its length. An
// absent text, a missing key or an unterminated quoted value give an empty result.
size_t boardField(const char* json, const char* key, char* out, size_t out_size);
