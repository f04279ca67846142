#pragma once
// The base of every record stored as a small structured text document: bare-word keys, a colon, a
// value; objects in braces; members separated by commas. A record declares its keys once, in
// structure(), and the same declaration drives both writing and reading.

#include <Print.h>
#include <Stream.h>

#include <cstddef>
#include <cstdint>

class ConfigSerializer {
 public:
  enum OP { READ = 0, WRITE = 1 };

  static constexpr int MAX_DEPTH = 7;       // nesting levels a document may have
  static constexpr int MAX_KEY_LEN = 15;    // characters of a key
  static constexpr int MAX_TOKEN_LEN = 127; // characters of a value or string

  // Results of Context::readNext().
  enum Token { TK_END = 0, TK_ERROR = -1, TK_KEY = 1, TK_VALUE = 2, TK_OPEN = 3, TK_CLOSE = 4, TK_MORE = 5 };

  // The state of one load or save; lives on the caller's stack for that call only.
  class Context {
   public:
    Context(Print& out) : _out(&out), _in(nullptr), _op(WRITE) {}
    Context(Stream& in) : _out(nullptr), _in(&in), _op(READ) {}

    OP op() const { return _op; }
    Print* file() const { return _out; }
    const char* getToken() const { return rd_buf; }
    // One character of the document: see the Token codes.
    int readNext();
    bool keyMatch(int depth, const char* key) const;
    // Records the key read at depth; the keys of deeper levels are forgotten, so a value never
    // matches a key left over from an earlier object.
    void setKey(int depth, const char* key);
    // True once the document's outermost object has closed and nothing but blanks followed.
    bool atEndOfDocument() const { return rd_mode == MODE_AFTER_CLOSE; }

    uint8_t rd_len = 0;
    uint8_t rd_mode = 0;
    char pending = 0;
    char rd_buf[MAX_TOKEN_LEN + 1] = {};
    char _keys[MAX_DEPTH + 1][MAX_KEY_LEN + 1] = {};
    int value_depth = 0; // nesting depth of the value just read
    bool success = true;

   private:
    enum Mode : uint8_t {
      MODE_START = 0,
      MODE_KEY = 1,
      MODE_VALUE = 2,
      MODE_STRING = 3,
      MODE_ESCAPE = 4,
      MODE_AFTER_VALUE = 5,
      MODE_AFTER_CLOSE = 7,
    };
    int stepKey(char c);
    int endToken(uint8_t next_mode, int result);

    Print* _out;
    Stream* _in;
    OP _op;
  };

  ConfigSerializer() = default;
  virtual ~ConfigSerializer() = default;
  ConfigSerializer(const ConfigSerializer&) = delete;
  ConfigSerializer& operator=(const ConfigSerializer&) = delete;

  // Writes the record as one complete document; false when the closing braces could not be written.
  bool saveSerial(Print& out);
  // Reads a document and applies each value of a declared key as soon as it is read. False for a
  // malformed document; the values before the fault stay applied.
  bool loadSerial(Stream& in);

 protected:
  // Declares the record's keys with def(), in the order they are written.
  virtual void structure() = 0;

  void def(const char* key, char* value, size_t max_len); // string
  void def(const char* key, void* value, size_t len);     // byte blob, as hex
  void def(const char* key, int& value);
  void def(const char* key, unsigned int& value);
  void def(const char* key, short& value);
  void def(const char* key, unsigned short& value);
  void def(const char* key, unsigned char& value);
  void def(const char* key, signed char& value);
  void def(const char* key, bool& value);
  void def(const char* key, double& value);
  void def(const char* key, float& value);
  void def(const char* key, ConfigSerializer& group);

  void writeComma();

 private:
  bool writing() const { return _context->op() == WRITE; }
  void writeKey(const char* key);
  void writeFixed(double v, int digits);
  void writeInt(long v);
  // In read mode: whether the value just read belongs to this key at this record's depth.
  bool valueIsFor(const char* key) const;

  bool _first = true;
  int8_t _depth = 1;
  Context* _context = nullptr;
};
