/*
 * Turns events on the air into pcapng blocks and writes them to a descriptor. open() or attach()
 * must succeed first, since that writes the section header; until then events leave no record.
 * Each sent() or received() composes a comment and passes it to record(), which gathers the blocks
 * in `_block` for flush() to write. dutyCycle() writes nothing itself: it leaves text for the
 * sent() of the same frame, so it has to be called before it. The first write failure ends
 * recording for good.
 */
#include "capture/CaptureFile.h"

#include "capture/LoraTap.h"
#include "capture/Pcapng.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ether {

namespace {

std::string node(uint32_t id) {
  return "node " + std::to_string(id);
}

// Takes a value in tenths, so -1205 becomes "-120.5".
std::string tenths(int v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%.1f", v / 10.0);
  return buf;
}

const char* heardText(Heard h) {
  switch (h) {
  case Heard::INTACT:
    return "intact";
  case Heard::COLLIDED:
    return "collided";
  case Heard::MISSED_TRANSMITTING:
    return "missed while sending";
  case Heard::BELOW_FLOOR:
    return "below the floor";
  case Heard::LOST:
    return "lost";
  }
  return "?";
}

} // namespace

CaptureFile::CaptureFile(std::string application, std::function<void(const std::string&)> log)
    : _application(std::move(application)), _log(std::move(log)) {}

CaptureFile::~CaptureFile() {
  if (_owns_fd && _fd >= 0) close(_fd);
}

bool CaptureFile::open(const std::string& path, std::string& error) {
  if (path == "-") {
    // Binary records would only garble a terminal.
    if (isatty(STDOUT_FILENO)) {
      error = "standard output is a terminal; give a file, or pipe it into a reader";
      return false;
    }
    // `_owns_fd` stays false on this path, so the destructor leaves standard output open.
    return attach(STDOUT_FILENO, error);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!attach(fd, error)) {
    // attach() has already reset `_fd` and saved the error text, so closing here neither closes
    // twice nor loses the reason.
    close(fd);
    return false;
  }
  _owns_fd = true;
  return true;
}

bool CaptureFile::attach(int fd, std::string& error) {
  _fd = fd;
  _block.clear();
  pcapng::appendSectionHeader(_block, _application);
  if (!flush()) {
    error = std::strerror(errno);
    _fd = -1;
    return false;
  }
  return true;
}

// Numbers stations in order of first appearance, as pcapng numbers interfaces by the order of
// their description blocks: stations 7, 3, 7 give 0, 1, 0. A new station's description goes into
// `_block`, so call this before appending the packet that refers to it.
uint32_t CaptureFile::interfaceOf(uint32_t station_id) {
  auto it = _interfaces.find(station_id);
  if (it != _interfaces.end()) return it->second;
  uint32_t index = uint32_t(_interfaces.size());
  _interfaces[station_id] = index;
  pcapng::appendInterface(_block, uint16_t(LINKTYPE_LORATAP), node(station_id),
                          "station " + std::to_string(station_id) + " of the simulated ether");
  return index;
}

void CaptureFile::sent(uint64_t time_us, uint32_t frame_id, uint32_t sender_id, const Frame& frame) {
  // Dividing microseconds by 100 gives tenths of a millisecond, rounded down: 61696 us becomes
  // 616, shown as "61.6".
  std::string comment = node(sender_id) + " sent frame " + std::to_string(frame_id) + " (" +
                        std::to_string(frame.payload_len) + " bytes, " + tenths(int(frame.airtime_us / 100)) +
                        " ms on air)";
  // The frame id must match so that one frame's duty text never lands on another; clearing it
  // afterwards keeps it from being used twice.
  if (_duty_frame == frame_id && !_duty_text.empty()) comment += "; " + _duty_text;
  _duty_text.clear();
  record(sender_id, time_us, frame, false, 0, 0, comment, pcapng::FLAG_OUTBOUND);
}

void CaptureFile::dutyCycle(uint64_t, uint32_t frame_id, uint32_t, const DutyUse& use) {
  _duty_frame = frame_id;
  char buf[160];
  if (use.band == nullptr) {
    std::snprintf(buf, sizeof buf, "outside every duty-cycle band, %.1f s on the air in the hour",
                  use.hour_airtime_us / 1e6);
  } else {
    // Parts per million divided by 1e4 are percent, so a limit of 10000 ppm prints as 1 %.
    std::snprintf(buf, sizeof buf, "duty cycle %.3f %% of the hour in %.3f-%.3f MHz, limit %g %%%s",
                  100.0 * double(use.hour_airtime_us) / double(DUTY_WINDOW_US), use.band->low_hz / 1e6,
                  use.band->high_hz / 1e6, use.band->limit_ppm / 1e4, use.breach ? ": OVER THE LIMIT" : "");
  }
  _duty_text = buf;
}

void CaptureFile::received(uint64_t time_us, uint32_t frame_id, uint32_t sender_id, const AirReception& r,
                           const Frame& frame) {
  std::string why = verdictText(r.why);
  std::string comment = node(r.receiver_id) + " heard frame " + std::to_string(frame_id) + " from " +
                        node(sender_id) + ": " + heardText(r.heard) + (why.empty() ? "" : ": " + why) +
                        " (RSSI " + tenths(r.rssi_x10) + " dBm, SNR " + tenths(r.snr_x10) + " dB)";
  uint32_t flags = pcapng::FLAG_INBOUND;
  // Only a collision sets the CRC error flag; the other failed outcomes are told in the comment
  // alone.
  if (r.heard == Heard::COLLIDED) flags |= pcapng::FLAG_CRC_ERROR;
  record(r.receiver_id, time_us, frame, true, r.rssi_x10, r.snr_x10, comment, flags);
}

void CaptureFile::record(uint32_t station_id, uint64_t time_us, const Frame& frame, bool received,
                         int16_t rssi_x10, int16_t snr_x10, const std::string& comment, uint32_t flags) {
  if (_fd < 0 || _failed) return;
  // Must precede interfaceOf(), which may append an interface description that has to go out ahead
  // of this packet.
  _block.clear();
  uint32_t interface = interfaceOf(station_id);
  // `payload_len` is a uint8_t, at most 255, which is MAX_PAYLOAD, so the copy below always fits.
  uint8_t data[LORATAP_HEADER_SIZE + MAX_PAYLOAD];
  writeLoraTapHeader(data, frame.params, received, rssi_x10, snr_x10);
  std::memcpy(data + LORATAP_HEADER_SIZE, frame.payload, frame.payload_len);
  pcapng::appendPacket(_block, interface, time_us + _time_offset_us, data,
                       LORATAP_HEADER_SIZE + frame.payload_len, comment, flags);
  if (!flush()) {
    // Set once and never reset, so the failure is logged a single time and later records are
    // dropped.
    _failed = true;
    if (_log) _log(std::string("capture stopped: ") + std::strerror(errno));
  }
}

// Writes the pending blocks at once: a reader never sees half a record unless the process dies in
// the middle of this one write.
bool CaptureFile::flush() {
  size_t done = 0;
  while (done < _block.size()) {
    // write() may take only part of the data: if it accepts 100 of 260 bytes, the next round
    // starts at byte 100. A call interrupted by a signal is repeated.
    ssize_t n = write(_fd, _block.data() + done, _block.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  _block.clear();
  return true;
}

} // namespace ether
