/*
 * Builds capture blocks by appending bytes to a vector the caller owns, which is the only state
 * the functions share. An append function opens a block with a blank length, writes the fixed
 * fields and then the options, and closes it, which fills the length in. A reader needs the
 * section header first, then the interfaces, then packets that refer to an interface by its
 * position in the section, counted from 0.
 */
#include "capture/Pcapng.h"

namespace ether::pcapng {

namespace {

// Reads the same in both byte orders, so a reader can recognise the block before the magic tells
// it the order.
constexpr uint32_t BLOCK_SECTION_HEADER = 0x0A0D0D0A;
constexpr uint32_t BLOCK_INTERFACE = 0x00000001;
constexpr uint32_t BLOCK_ENHANCED_PACKET = 0x00000006;
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr uint16_t OPT_END = 0;
constexpr uint16_t OPT_COMMENT = 1;
constexpr uint16_t OPT_SHB_USERAPPL = 4;
constexpr uint16_t OPT_IF_NAME = 2;
constexpr uint16_t OPT_IF_DESCRIPTION = 3;
constexpr uint16_t OPT_IF_TSRESOL = 9;
constexpr uint16_t OPT_EPB_FLAGS = 2;
constexpr uint32_t SNAPLEN = 65535;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

// Aligns the whole vector, not the block, which is why a block has to start at a multiple of 4.
void pad(std::vector<uint8_t>& out) {
  while (out.size() % 4) out.push_back(0);
}

void putOption(std::vector<uint8_t>& out, uint16_t code, const void* data, size_t len) {
  // Option values are at most 65535 bytes; ours are short texts and flags.
  if (len > 0xFFFF) len = 0xFFFF;
  put16(out, code);
  // The length leaves out the padding: a 5-byte text stores 5 and is followed by 3 zeros.
  put16(out, uint16_t(len));
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + len);
  pad(out);
}

void putText(std::vector<uint8_t>& out, uint16_t code, const std::string& text) {
  if (!text.empty()) putOption(out, code, text.data(), text.size());
}

// Opens a block at the (4-aligned) end of `out`; closeBlock fills in its length at both ends.
size_t openBlock(std::vector<uint8_t>& out, uint32_t type) {
  size_t start = out.size();
  put32(out, type);
  put32(out, 0);
  // An offset stays valid when the vector reallocates; a pointer would not.
  return start;
}

void closeBlock(std::vector<uint8_t>& out, size_t start) {
  put16(out, OPT_END);
  put16(out, 0);
  // The added 4 is the trailing length itself: a packet with 5 data bytes and no options has 40
  // bytes here and stores 44.
  uint32_t len = uint32_t(out.size() - start + 4);
  put32(out, len);
  for (int i = 0; i < 4; i++) out[start + 4 + size_t(i)] = uint8_t(len >> (8 * i));
}

} // namespace

void appendSectionHeader(std::vector<uint8_t>& out, const std::string& application) {
  size_t start = openBlock(out, BLOCK_SECTION_HEADER);
  put32(out, BYTE_ORDER_MAGIC);
  put16(out, 1);          // major version
  put16(out, 0);          // minor version
  put32(out, 0xFFFFFFFF); // section length: not known, the file grows as it is written
  put32(out, 0xFFFFFFFF);
  putText(out, OPT_SHB_USERAPPL, application);
  closeBlock(out, start);
}

void appendInterface(std::vector<uint8_t>& out, uint16_t link_type, const std::string& name,
                     const std::string& description) {
  size_t start = openBlock(out, BLOCK_INTERFACE);
  put16(out, link_type);
  put16(out, 0); // reserved
  put32(out, SNAPLEN);
  putText(out, OPT_IF_NAME, name);
  putText(out, OPT_IF_DESCRIPTION, description);
  uint8_t resolution = 6; // 10^-6 s
  putOption(out, OPT_IF_TSRESOL, &resolution, 1);
  closeBlock(out, start);
}

void appendPacket(std::vector<uint8_t>& out, uint32_t interface, uint64_t time_us, const uint8_t* data,
                  size_t len, const std::string& comment, uint32_t flags) {
  size_t start = openBlock(out, BLOCK_ENHANCED_PACKET);
  put32(out, interface);
  // The high half goes first, although each half is little-endian.
  put32(out, uint32_t(time_us >> 32));
  put32(out, uint32_t(time_us));
  put32(out, uint32_t(len)); // captured
  put32(out, uint32_t(len)); // on the wire
  out.insert(out.end(), data, data + len);
  pad(out);
  putText(out, OPT_COMMENT, comment);
  if (flags) {
    uint8_t f[4] = {uint8_t(flags), uint8_t(flags >> 8), uint8_t(flags >> 16), uint8_t(flags >> 24)};
    putOption(out, OPT_EPB_FLAGS, f, 4);
  }
  closeBlock(out, start);
}

} // namespace ether::pcapng
