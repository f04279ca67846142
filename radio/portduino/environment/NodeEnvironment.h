#pragma once
// The node's environment variables, in one table: per variable its name, the value the node takes
// when it is unset, what it accepts, and the help line. The pieces that read a variable take its row
// from here, --help is written from the rows, and docs/node.md lists the same rows (a test compares
// them). Each piece reads its variable when it always has (the radio backend and the console at
// start, the socket hooks at each bind), so a value set before that moment is the one used.

#include <cstddef>
#include <cstdint>

namespace node_env {

// What a variable's value is, and so how the pieces that read it parse it.
enum class Form : uint8_t {
  STATION,   // a station number: decimal digits only, 0 to 4294967295 (parseStation)
  IPV4,      // a dotted IPv4 address
  MEDIUM,    // the medium server: [udp://]HOST:PORT, HOST a name or a dotted IPv4 address
  LISTEN,    // ADDR:PORT, ADDR a dotted IPv4 address
  FLAG,      // 1 (yes) or 0 (no)
  PIN,       // a GPIO number, decimal; not a number means the default (parsePin)
  LEVEL,     // one of the event log's levels
  BOARD,     // a one-line JSON-like object of text fields
  TEXT,      // any text
  DIRECTORY, // a directory
};

struct Variable {
  const char* name;
  const char* fallback; // the value the node takes when the variable is unset (null: none)
  bool empty_is_unset;  // an empty value counts as unset (otherwise it is passed on as it is)
  Form form;
  const char* accepts; // the values, as --help and the docs word them
  const char* help;    // one line: what the variable does
};

inline constexpr Variable NODE_ID{
    "ORRERY_NODE_ID", "0", true, Form::STATION, "0 to 4294967295", "station number on the medium"};
inline constexpr Variable ETHER{"ORRERY_ETHER",
                                nullptr,
                                false,
                                Form::MEDIUM,
                                "[udp://]HOST:PORT",
                                "the medium server to join; unset: the radio runs alone and reaches nobody"};
inline constexpr Variable BIND_ADDR{
    "ORRERY_BIND_ADDR", "127.0.0.1",    false,
    Form::IPV4,         "IPv4 address", "local address of the node's radio socket"};
inline constexpr Variable BOARD{"ORRERY_BOARD",
                                nullptr,
                                true,
                                Form::BOARD,
                                "{\"chip\":..,\"max_dbm\":..,\"fem_part\":..}",
                                "the board's description, shown at start"};
inline constexpr Variable PIN_NSS{"AIRLUME_PIN_NSS", "1",           true,
                                  Form::PIN,         "GPIO number", "the radio's chip-select pin"};
inline constexpr Variable PIN_RESET{"AIRLUME_PIN_RESET", "2",           true,
                                    Form::PIN,           "GPIO number", "the radio's reset pin"};
inline constexpr Variable PIN_BUSY{"AIRLUME_PIN_BUSY", "3",           true,
                                   Form::PIN,          "GPIO number", "the radio's busy pin"};
inline constexpr Variable PIN_DIO1{"AIRLUME_PIN_DIO1", "4",           true,
                                   Form::PIN,          "GPIO number", "the radio's interrupt pin"};
inline constexpr Variable SERIAL_LISTEN{"VARNHOLT_SERIAL_LISTEN",
                                        nullptr,
                                        true,
                                        Form::LISTEN,
                                        "ADDR:PORT",
                                        "the console on one TCP client there instead of the terminal"};
inline constexpr Variable SERIAL_REMOTE{"VARNHOLT_SERIAL_REMOTE",
                                        "0",
                                        true,
                                        Form::FLAG,
                                        "0 or 1",
                                        "1: serve the console on an address beyond loopback too"};
inline constexpr Variable EVENT_LOG{"VARNHOLT_EVENT_LOG",
                                    "events",
                                    true,
                                    Form::LEVEL,
                                    "off, events or debug",
                                    "what the event log on standard error shows"};
inline constexpr Variable SIM_FIRMWARE{"VARNHOLT_SIM_FIRMWARE",
                                       "(unpackaged)",
                                       true,
                                       Form::TEXT,
                                       "text",
                                       "the firmware package's name, shown at start"};
inline constexpr Variable HOME{"HOME",      nullptr,
                               true,        Form::DIRECTORY,
                               "directory", "where the default file root ~/.portduino/default is"};

// Every variable, in the order --help and the docs list them.
inline constexpr const Variable* TABLE[] = {
    &NODE_ID,  &ETHER,         &BIND_ADDR,     &BOARD,     &PIN_NSS,      &PIN_RESET, &PIN_BUSY,
    &PIN_DIO1, &SERIAL_LISTEN, &SERIAL_REMOTE, &EVENT_LOG, &SIM_FIRMWARE, &HOME};

// The variable's value now; null when unset.
const char* raw(const Variable& v);
// The value now, or the fallback when it is unset (or empty, when empty counts as unset).
const char* value(const Variable& v);
// Whether the variable has a value now that counts (set, and not empty when empty counts as unset).
bool isSet(const Variable& v);

// A station number: decimal digits only, at most 4294967295. False for anything else.
bool parseStation(const char* text, uint32_t& out);
// A pin number's variable: its fallback when unset, empty or not a number; -1 when negative or
// above 4294967295 (a slot that does not exist); else the number.
int64_t parsePin(const Variable& v);

// Two help lines per variable (its name, what it accepts and its default; then its help line),
// into out (terminated, cut to fit); the length written.
size_t writeHelp(char* out, size_t size);

} // namespace node_env
