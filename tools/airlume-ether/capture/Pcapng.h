#pragma once
// The blocks of a pcapng capture file, written little-endian (readers learn the byte order from the
// section header): the section header, one interface description per capture interface, and an
// enhanced packet block per record with an optional comment and flags. Each encoder appends one whole
// block.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ether::pcapng {

// Enhanced packet flags: direction, and the link-layer error bit for a frame whose checksum failed.
constexpr uint32_t FLAG_INBOUND = 0x1;
constexpr uint32_t FLAG_OUTBOUND = 0x2;
constexpr uint32_t FLAG_CRC_ERROR = 1u << 24;

void appendSectionHeader(std::vector<uint8_t>& out, const std::string& application);
// Timestamps of the interface are in microseconds.
void appendInterface(std::vector<uint8_t>& out, uint16_t link_type, const std::string& name,
                     const std::string& description);
void appendPacket(std::vector<uint8_t>& out, uint32_t interface, uint64_t time_us, const uint8_t* data,
                  size_t len, const std::string& comment, uint32_t flags);

} // namespace ether::pcapng
