#pragma once
// A capture of the air for Wireshark: a pcapng file with one capture interface per station ("node N",
// link type LoRaTap), one record on the sender's interface for every frame as it was sent, and one on
// each receiver's interface with its outcome (in the record's comment and flags; with a reception
// model on, the comments also say what decided a failed reception and each sender's duty cycle).
// Every record is written whole as it happens, so the capture of a run that is killed is readable up
// to its last record, and a pipe reader sees the air live.

#include "medium/AirObserver.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ether {

class CaptureFile : public AirObserver {
 public:
  // `application` names the writer in the file's header; `log` hears of a write that failed, after
  // which the capture stops.
  CaptureFile(std::string application, std::function<void(const std::string&)> log);
  ~CaptureFile() override;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // Creates (or empties) `path` and writes the file header; "-" writes to standard output, unless
  // that is a terminal.
  bool open(const std::string& path, std::string& error);
  // Takes a descriptor the caller opened (and keeps owning).
  bool attach(int fd, std::string& error);
  bool failed() const { return _failed; }
  // Added to every record's time: where the medium's time is simulated, its start epoch in
  // microseconds, so that the records show the nodes' wall-clock time.
  void setTimeOffset(uint64_t offset_us) { _time_offset_us = offset_us; }

  void sent(uint64_t time_us, uint32_t frame_id, uint32_t sender_id, const Frame& frame) override;
  void received(uint64_t time_us, uint32_t frame_id, uint32_t sender_id, const AirReception& r,
                const Frame& frame) override;
  void dutyCycle(uint64_t end_us, uint32_t frame_id, uint32_t sender_id, const DutyUse& use) override;

 private:
  std::string _application;
  std::function<void(const std::string&)> _log;
  int _fd = -1;
  bool _owns_fd = false;
  bool _failed = false;
  uint64_t _time_offset_us = 0;
  std::map<uint32_t, uint32_t> _interfaces; // station id -> interface index
  std::vector<uint8_t> _block;
  uint32_t _duty_frame = 0; // the frame whose sender's duty cycle _duty_text tells
  std::string _duty_text;

  uint32_t interfaceOf(uint32_t station_id);
  void record(uint32_t station_id, uint64_t time_us, const Frame& frame, bool received, int16_t rssi_x10,
              int16_t snr_x10, const std::string& comment, uint32_t flags);
  bool flush();
};

} // namespace ether
