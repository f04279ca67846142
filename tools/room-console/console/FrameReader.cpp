#include "FrameReader.h"

#include "ConsoleFrame.h"

namespace roomconsole {

using console_frame::MAGIC;

namespace {
constexpr size_t MAX_TEXT_LINE = 4096; // a longer line is handed over in parts
} // namespace

void FrameReader::feed(const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; i++) {
    uint8_t c = data[i];
    if (_in_body) {
      _body += char(c);
      if (_body.size() == _len) {
        _in_body = false;
        _on_reply(_id, _body);
      }
    } else if (_matched == sizeof(MAGIC)) {
      // The header after the magic: identifier, then the length's two bytes.
      if (_header == 0) {
        _id = c;
      } else if (_header == 1) {
        _len = size_t(c) << 8;
      } else {
        _len |= c;
      }
      if (++_header == 3) {
        _matched = 0;
        _header = 0;
        _body.clear();
        if (_len == 0)
          _on_reply(_id, _body);
        else
          _in_body = true;
      }
    } else if (c == MAGIC[_matched]) {
      _matched++;
    } else {
      // A partial magic was text after all.
      for (size_t k = 0; k < _matched; k++) takeText(MAGIC[k]);
      _matched = 0;
      if (c == MAGIC[0])
        _matched = 1;
      else
        takeText(c);
    }
  }
}

void FrameReader::takeText(uint8_t c) {
  if (c == '\n' && _after_cr) {
    _after_cr = false;
    return; // the second half of "\r\n"
  }
  _after_cr = c == '\r';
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
  std::string frame(reinterpret_cast<const char*>(MAGIC), sizeof(MAGIC));
  size_t len = command.size() > 0xFFFF ? 0xFFFF : command.size();
  frame += char(id);
  frame += char(len >> 8);
  frame += char(len & 0xFF);
  frame.append(command, 0, len);
  return frame;
}

} // namespace roomconsole
