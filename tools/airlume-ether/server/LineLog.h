#pragma once
// Lines for a descriptor (standard error) written by a thread of their own, so that the medium never
// waits on whoever reads them: a reader that stops reading stalls only that thread. Lines queue up to
// a bound; beyond it they are dropped and counted, and once writing goes on again a line says how
// many were lost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ether {

class LineLog {
 public:
  static constexpr size_t DEFAULT_QUEUE_BYTES = 1 << 20;

  // `prefix` starts every line written, the note of dropped lines included.
  LineLog(int fd, std::string prefix, size_t queue_bytes = DEFAULT_QUEUE_BYTES);
  // Writes what is queued if the reader lets it within a moment, and otherwise leaves it unwritten.
  ~LineLog();
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // Queues `line` (without its newline) and returns at once.
  void write(const std::string& line);
  // Waits up to `within` until everything queued has been written; false when it has not.
  bool flush(std::chrono::milliseconds within);
  // Lines dropped since the start because the queue was full.
  uint64_t dropped() const;

 private:
  struct Shared;
  // Shared with the writing thread, which may outlive this object when a reader never reads again.
  std::shared_ptr<Shared> _shared;
};

} // namespace ether
