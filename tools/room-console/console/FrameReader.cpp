/*
 * Feeds bytes one at a time to the frame decoder, whose sink gathers reply bodies and passes the
 * rest to takeText. Partial lines and frames persist between feed calls.
 */
#include "FrameReader.h"

#include "ConsoleFrame.h"

namespace roomconsole {

namespace {
constexpr size_t MAX_TEXT_LINE = 4096; // a longer line is handed over in parts
} // namespace

void FrameReader::feed(const uint8_t* data, size_t len) {
  Sink sink{*this};
  for (size_t i = 0; i < len; i++) _decoder.take(data[i], sink);
}

void FrameReader::takeText(uint8_t c) {
  if (c == '\n' && _after_cr) {
    _after_cr = false;
    return; // the second half of "\r\n"
  }
  _after_cr = c == '\r';
  // A full buffer is handed over without returning, so c starts the next part.
  if (c == '\r' || c == '\n' || _text.size() >= MAX_TEXT_LINE) {
    if (_text != console_frame::MARKER_LINE) _on_line(_text);
    _text.clear();
    if (c == '\r' || c == '\n') return;
  }
  _text += char(c);
}

void FrameReader::flushText() {
  if (!_text.empty()) _on_line(_text);
  _text.clear();
}

std::string requestFrame(uint8_t id, const std::string& command) {
  // A command longer than MAX_BODY is cut to fit.
  size_t len = command.size() > console_frame::MAX_BODY ? console_frame::MAX_BODY : command.size();
  std::string frame(console_frame::HEADER_SIZE + len, '\0');
  console_frame::encode(reinterpret_cast<uint8_t*>(&frame[0]), id,
                        reinterpret_cast<const uint8_t*>(command.data()), len);
  return frame;
}

} // namespace roomconsole
