#pragma once
// What a node's console sends, taken apart: reply frames (with the identifier of their request) and
// the text between them, as lines. Bytes may arrive cut anywhere.

#include "ConsoleFrame.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace roomconsole {

class FrameReader {
 public:
  using ReplyFn = std::function<void(uint8_t id, const std::string& body)>;
  using LineFn = std::function<void(const std::string& line)>;

  FrameReader(ReplyFn on_reply, LineFn on_line)
      : _on_reply(std::move(on_reply)), _on_line(std::move(on_line)) {}

  // Takes bytes as they came; calls back for every complete reply and text line. Text lines lose
  // their line end ("\r\n", "\n" or a lone "\r"); the console's own marker line is dropped.
  void feed(const uint8_t* data, size_t len);
  // Hands over a text line not yet ended (before leaving).
  void flushText();

 private:
  // What the frame decoder finds: text, and the frames of replies.
  struct Sink {
    FrameReader& reader;
    void text(uint8_t c) { reader.takeText(c); }
    void begin(uint8_t id, uint16_t) {
      reader._id = id;
      reader._body.clear();
    }
    void body(uint8_t c) { reader._body += char(c); }
    void end() { reader._on_reply(reader._id, reader._body); }
  };

  void takeText(uint8_t c);

  ReplyFn _on_reply;
  LineFn _on_line;
  console_frame::Decoder _decoder;
  uint8_t _id = 0;
  std::string _body;
  std::string _text;
  bool _after_cr = false;
};

// The frame of one request: magic, id, length, the command.
std::string requestFrame(uint8_t id, const std::string& command);

} // namespace roomconsole
