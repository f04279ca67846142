#pragma once
// What a node's console sends, taken apart: reply frames (with the identifier of their request) and
// the text between them, as lines. Bytes may arrive cut anywhere.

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
  void takeText(uint8_t c);

  ReplyFn _on_reply;
  LineFn _on_line;
  size_t _matched = 0; // bytes of the magic seen so far
  size_t _header = 0;  // header bytes after the magic taken so far
  uint8_t _id = 0;
  size_t _len = 0;
  bool _in_body = false;
  std::string _body;
  std::string _text;
  bool _after_cr = false;
};

// The frame of one request: magic, id, length, the command.
std::string requestFrame(uint8_t id, const std::string& command);

} // namespace roomconsole
