#pragma once
// The console's request frames, as the node and the operator's console tool both read and write
// them: F5 53 47 01, an identifier (1 byte), the body's length (2 bytes, most significant first),
// the body (a command, or its reply; no terminator). A reply carries its request's identifier.

#include <cstddef>
#include <cstdint>

namespace console_frame {

inline constexpr uint8_t MAGIC[4] = {0xF5, 0x53, 0x47, 0x01};
inline constexpr size_t HEADER_SIZE = sizeof(MAGIC) + 3;
// The line the node prints when it takes frames.
inline constexpr char MARKER_LINE[] = "serial: framed rpc v1";

} // namespace console_frame
