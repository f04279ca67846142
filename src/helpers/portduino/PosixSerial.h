#pragma once
// The console's byte transport: the process's standard input and output, or one TCP client at a time
// when VARNHOLT_SERIAL_LISTEN holds "addr:port". A background thread gathers received bytes; the main
// thread reads them and writes straight to the descriptor. The client's thread also sends the rest of
// a whole write that the client did not take in time.

#include <HardwareSerial.h>
#include <helpers/portduino/ByteQueue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class PosixSerial : public HardwareSerial {
 public:
  // Received bytes the main thread has not read yet are kept up to this many; later ones are dropped.
  static constexpr size_t RX_CAPACITY = 64 * 1024;
  // A TCP send that cannot finish in this time is abandoned, and the rest of that write dropped.
  static constexpr int SEND_TIMEOUT_MS = 2000;
  // The longest write that writeWhole keeps whole.
  static constexpr size_t MAX_WHOLE_WRITE = 2048;
  // A client that has sent nothing for this long gives the console to a newer one waiting for it.
  static constexpr int IDLE_TAKEOVER_MS = 5000;

  // Called from the background thread once received bytes are queued, so that the main loop's idle
  // wait ends; without it the main thread finds them at its next pass.
  using Wake = void (*)();

  PosixSerial(int in, int out, Wake wake = nullptr) : _in(in), _out(out), _wake(wake) {}
  PosixSerial(const PosixSerial&) = delete;
  PosixSerial& operator=(const PosixSerial&) = delete;

  size_t write(uint8_t c) override { return write(&c, 1); }
  // Writes every byte to the console's current descriptor; returns len even when nothing went out.
  size_t write(const uint8_t* buf, size_t len) override;
  using Print::write;
  // Writes a unit the peer must never get in part (a framed reply): it goes out whole or not at all.
  // A TCP client that has not taken the whole unit by the send limit gets the rest as soon as it
  // reads again, and until then nothing else; a unit that finds the client still behind is dropped
  // whole, as is one longer than MAX_WHOLE_WRITE.
  void writeWhole(const uint8_t* buf, size_t len);
  void flush() override {}
  int available() override;
  int read() override;
  int peek() override;
  void begin(unsigned long baud) override { begin(baud, SERIAL_8N1); }
  // Runs once: picks the mode and starts the background thread. A bad listen text, an address beyond
  // loopback without VARNHOLT_SERIAL_REMOTE=1 (whoever reaches the port is the node's administrator),
  // or a socket that cannot listen, ends the process with status 1 after a log line.
  void begin(unsigned long baud, uint16_t config) override;
  void end() override {}
  explicit operator bool() override { return true; }

  // Hands bytes from the background thread to the main thread, then wakes the idle wait.
  void received(const uint8_t* buf, size_t len);

  // Before begin(): from then on the background thread, which takes the bytes as they arrive, also
  // notes each pause of at least pause_ms after the last byte with no further byte (and the end of
  // the input after some), so that the reader can time what it takes from the bytes' arrival rather
  // than from its own reads: a main loop that was held up does not turn bytes that came in time into
  // late ones.
  void watchPauses(unsigned long pause_ms) { _pause_ms = pause_ms; }
  // Notes a pause after the bytes received so far (from the background thread; tests call it too).
  void receivedPause();
  // True, once, when a pause lies between the bytes already taken and the next one.
  bool takePause();

  // True once when a new TCP client has connected since the last call. Until then nothing that
  // client sent is handed out, so the reader can first drop what it gathered from the one before.
  virtual bool newClient();
  // Takes up to max received bytes at once, never past a pause; 0 when there are none before the
  // next pause (or a new client waits for newClient()).
  size_t readSome(uint8_t* buf, size_t max);

 protected:
  bool started() const { return _started; }

 private:
  // Bytes that may be taken now: up to the next pause. Called with _rx_mu held.
  size_t takeableLocked() const;
  void clearLocked();
  void startTcp(const char* listen);
  void startStdio();
  void readerLoop();
  void listenerLoop();
  void serveClient(int fd);
  // Sends to the TCP client with a deadline and counts the bytes sent; false when the rest must be
  // dropped.
  bool sendAll(int fd, const uint8_t* buf, size_t len, size_t& sent);
  // Sends what the socket takes at once of the rest of an unfinished whole write; true when no rest
  // remains. Called with _tx_mu held.
  bool sendOwed(int fd);
  // Waits for the client's bytes, and for room for an unfinished whole write; returns when it leaves,
  // or when a newer client waits and this one has sent nothing for IDLE_TAKEOVER_MS.
  void serveLoop(int fd);

  int _in;
  int _out;
  Wake _wake;
  char _listen[64] = {0}; // not empty: TCP mode
  int _listener = -1;
  std::atomic<int> _client{-1};
  bool _started = false;
  // After an abandoned send the client is not waited for again until it takes a whole write.
  bool _stalled = false;     // guarded by _tx_mu
  std::mutex _rx_mu;         // guards _rx and the two client counts
  uint32_t _rx_client = 0;   // clients accepted so far: the bytes in _rx are the latest one's
  uint32_t _read_client = 0; // the client whose bytes the reader takes
  std::mutex _tx_mu;         // serialises output and the closing of a client
  ByteQueue<RX_CAPACITY> _rx;
  // Pauses in the received bytes (guarded by _rx_mu): each the count of bytes kept before it, counted
  // from the first byte of the current client; at most MAX_PAUSES wait to be taken, later ones are
  // not noted.
  static constexpr size_t MAX_PAUSES = 16;
  unsigned long _pause_ms = 0; // 0: pauses are not watched
  uint64_t _rx_kept = 0;       // bytes kept in _rx so far
  uint64_t _rx_taken = 0;      // bytes taken from _rx so far
  uint64_t _pauses[MAX_PAUSES] = {};
  size_t _pause_head = 0, _pause_count = 0;
  // The rest of a whole write the client has not taken yet (guarded by _tx_mu), and the pipe that
  // tells the client's thread to wait for room for it.
  uint8_t _owed[MAX_WHOLE_WRITE];
  size_t _owed_len = 0;
  int _kick[2] = {-1, -1};
};
