#pragma once
// The room's event log for its operator: one line per event (a start, a login, a post, a push given
// up, a suspended client, a failed save, ...), each starting with the UTC time, written whole to its
// own output (standard error in the program), apart from the console. "events" is the usual level;
// "debug" adds every push, acknowledgement and command; "off" writes nothing.

#include <Print.h>
#include <Varnholt.h>

#include <cstddef>
#include <cstdint>

class EventLog {
 public:
  enum Level : uint8_t { OFF, EVENTS, DEBUG };
  static constexpr size_t LINE_SIZE = 256; // longer lines are cut, their line end kept

  // "off", "events" or "debug"; false for anything else.
  static bool parseLevel(const char* text, Level& out);

  // Where the lines go and how many; until then nothing is written.
  void setOutput(Print* out, Level level) {
    _out = out;
    _level = out != nullptr ? level : OFF;
  }
  bool enabled(Level level) const { return level != OFF && level <= _level; }

  // The first four bytes of a key in hex, as the log names clients: 8 digits and a terminator.
  static constexpr size_t KEY_PREFIX_SIZE = 9;
  static void keyPrefix(char* out, const uint8_t* pub_key);

  // "2026-05-01T12:00:00Z " + the formatted text + "\n", when the level is enabled.
  void write(Level level, uint32_t utc_secs, const char* format, ...) __attribute__((format(printf, 4, 5)));

  // The clock whose time log() stamps lines with.
  void setClock(mesh::RTCClock* clock) { _clock = clock; }
  // As write(), stamped with the clock's time now.
  void log(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  Print* _out = nullptr;
  Level _level = OFF;
  mesh::RTCClock* _clock = nullptr;
};
