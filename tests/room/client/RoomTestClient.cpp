// A room client for end-to-end tests: a mesh node on the same emulated radio as the room server,
// driven by lines on standard input and reporting what it receives on standard output.
//
// Input lines:   server <64 hex>          the room server's public key (first)
//                login <ts> <password>    flooded login
//                post <ts> <text>         a post (along the learned route, else flooded)
//                cmd <ts> <text>          a command line for the server
//                req <ts> <code> [hex]    a request
// Output lines:  ready <64 hex>, response <hex>, push <text>, reply <text>, ack <hex>

#include <Arduino.h>
#include <Mesh.h>
#include <Utils.h>
#include <helpers/ArduinoHelpers.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/StaticPoolPacketManager.h>
#include <helpers/portduino/PortduinoRTCClock.h>
#include <helpers/portduino/RadioNewIdentity.h>
#include <Idle.h>
#include <NativeRadioBackend.h>
#include <target.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RoomProtocol.h"

OrreryBoard board;
WholeFrameHal hal(SPI, SPISettings(LORA_SPI_CLOCK_HZ, MSBFIRST, SPI_MODE0));
CustomSX1262 radio(new Module(&hal, P_LORA_NSS, P_LORA_DIO_1, P_LORA_RESET, P_LORA_BUSY));
CustomSX1262Wrapper radio_driver(radio, board);

namespace {

// The buffer takes two digits per byte and a final zero, so len may be at most MAX_PACKET_PAYLOAD.
// Output to a pipe is held back until flushed, and the test would wait for a line already printed.
void printHexLine(const char* tag, const uint8_t* data, size_t len) {
  char hex[2 * MAX_PACKET_PAYLOAD + 1];
  mesh::Utils::toHex(hex, data, len);
  printf("%s %s\n", tag, hex);
  fflush(stdout);
}

class TestClient : public mesh::Mesh {
 public:
  TestClient(mesh::Radio& r, mesh::MillisecondClock& ms, mesh::RNG& rng, mesh::RTCClock& rtc,
             StaticPoolPacketManager& pool, SimpleMeshTables& tables)
      : mesh::Mesh(r, ms, rng, rtc, pool, tables) {}

  bool have_server = false;
  mesh::Identity server;
  uint8_t secret[SHARED_SECRET_SIZE] = {};
  uint8_t out_path[MAX_PATH_SIZE] = {};
  // 0xFF means that no route is known yet: send() floods until onPeerPathRecv stores one.
  uint8_t out_path_len = 0xFF;

  void setServer(const char* hex) {
    server = mesh::Identity(hex);
    // The secret depends on our own key as well, so self_id must be set before this runs; setup()
    // does that before loop() reads any input.
    self_id.calcSharedSecret(secret, server);
    have_server = true;
  }

  void login(uint32_t ts, const char* password) {
    // The timestamp fills bytes 0 to 3, bytes 4 to 7 stay zero and the password starts at 8, cut
    // to 15 characters. "hello" makes 13 bytes, sent without a terminator.
    uint8_t data[8 + 16] = {};
    memcpy(data, &ts, 4);
    size_t n = strnlen(password, 15);
    memcpy(data + 8, password, n);
    mesh::Packet* p = createAnonDatagram(PKT_ANON_REQUEST, self_id, server, secret, data, 8 + n);
    if (p) sendFlood(p, 0);
  }

  void text(uint32_t ts, uint8_t kind, const char* body) {
    uint8_t data[5 + 150];
    size_t n = strnlen(body, 150);
    memcpy(data, &ts, 4);
    // The kind sits above the two low bits, which stay zero; onPeerDataRecv shifts it back down
    // the same way.
    data[4] = uint8_t(kind << 2);
    memcpy(data + 5, body, n);
    send(createDatagram(PKT_TEXT, server, secret, data, 5 + n));
  }

  // body_len may be at most 32, the room left after the timestamp and code; runLine keeps to that.
  void request(uint32_t ts, uint8_t code, const uint8_t* body, size_t body_len) {
    uint8_t data[5 + 32];
    memcpy(data, &ts, 4);
    data[4] = code;
    memcpy(data + 5, body, body_len);
    send(createDatagram(PKT_REQUEST, server, secret, data, 5 + body_len));
  }

 protected:
  // The result is the number of matching peers. With a single server it is 0 or 1, so the peer
  // index passed to the other callbacks can be ignored.
  int searchPeersByHash(const uint8_t* hash) override {
    return have_server && server.isHashMatch(hash) ? 1 : 0;
  }
  void getPeerSharedSecret(uint8_t* dest, int) override { memcpy(dest, secret, SHARED_SECRET_SIZE); }

  void onPeerDataRecv(mesh::Packet*, uint8_t type, int, const uint8_t*, uint8_t* data, size_t len) override {
    if (type == PKT_RESPONSE) {
      printHexLine("response", data, len);
    } else if (type == PKT_TEXT && len > 5) {
      // The text may come without a terminator, and printf and strlen below need one. It goes just
      // past the len bytes, so the buffer must have room for it.
      data[len] = 0;
      uint8_t kind = data[4] >> 2;
      if (kind == TEXT_KIND_SIGNED && len > 9) {
        printf("push %s\n", reinterpret_cast<char*>(data + 9));
        fflush(stdout);
        // A signed text starts at byte 9, after four more bytes than a command reply. The hash
        // covers the data up to the end of the text and not all of len, so a push of "hi" hashes
        // 11 bytes.
        acknowledge(data, 9 + strlen(reinterpret_cast<char*>(data + 9)));
      } else if (kind == TEXT_KIND_COMMAND) {
        printf("reply %s\n", reinterpret_cast<char*>(data + 5));
        fflush(stdout);
      }
    }
  }

  bool onPeerPathRecv(mesh::Packet*, int, const uint8_t*, uint8_t* path, uint8_t path_len, uint8_t extra_type,
                      uint8_t* extra, uint8_t extra_len) override {
    // Each returned path replaces the one before. A response can travel inside it, and is then
    // printed just like one that came by itself.
    out_path_len = mesh::Packet::copyPath(out_path, path, path_len);
    if (extra_type == PKT_RESPONSE) printHexLine("response", extra, extra_len);
    return false;
  }

  void onAckRecv(mesh::Packet*, uint32_t ack_crc) override {
    printHexLine("ack", reinterpret_cast<const uint8_t*>(&ack_crc), 4);
  }

 private:
  void send(mesh::Packet* p) {
    if (p == nullptr) return;
    if (out_path_len != 0xFF) {
      sendDirect(p, out_path, out_path_len);
    } else {
      sendFlood(p, 0);
    }
  }

  // Acknowledges a push inside a returned path, so the server learns the way to us.
  void acknowledge(const uint8_t* data, size_t len) {
    uint8_t ack[4];
    // The ack is the first four bytes of a SHA-256 over the push and our public key, so two
    // clients acknowledge the same push differently.
    mesh::Utils::sha256(ack, 4, data, len, self_id.pub_key, PUB_KEY_SIZE);
    mesh::Packet* p = createPathReturn(server, secret, nullptr, 0, PKT_ACK, ack, sizeof(ack));
    if (p) sendFlood(p, 0);
  }
};

PortduinoRTCClock rtc_clock;
StdRNG fast_rng;
ArduinoMillis ms_clock;
StaticPoolPacketManager pool(16);
SimpleMeshTables tables;
// Declared after the objects it refers to, because globals in one file are built in order of
// declaration.
TestClient client(radio_driver, ms_clock, fast_rng, rtc_clock, pool, tables);
char line[512];
size_t line_len = 0;

void runLine(char* l) {
  char* rest = strchr(l, ' ');
  // Cuts the line in place: "post 1000 hi there" becomes the word "post" and a rest of "1000 hi
  // there".
  if (rest) *rest++ = 0;
  if (strcmp(l, "server") == 0 && rest && strlen(rest) == 2 * PUB_KEY_SIZE) {
    client.setServer(rest);
    return;
  }
  if (!client.have_server || rest == nullptr) return;
  // strtoul moves rest past the digits. Just one space is skipped after them, so further spaces
  // belong to the text.
  uint32_t ts = uint32_t(strtoul(rest, &rest, 10));
  if (*rest == ' ') rest++;
  if (strcmp(l, "login") == 0) {
    client.login(ts, rest);
  } else if (strcmp(l, "post") == 0) {
    client.text(ts, TEXT_KIND_PLAIN, rest);
  } else if (strcmp(l, "cmd") == 0) {
    client.text(ts, TEXT_KIND_COMMAND, rest);
  } else if (strcmp(l, "req") == 0) {
    uint8_t code = uint8_t(strtoul(rest, &rest, 10));
    if (*rest == ' ') rest++;
    uint8_t body[32];
    size_t n = strlen(rest) / 2;
    // A body over 32 bytes, or one that fromHex refuses, turns into an empty one; the request is
    // still sent.
    if (n > sizeof(body) || !mesh::Utils::fromHex(body, int(n), rest)) n = 0;
    client.request(ts, code, body, n);
  }
}

void readInput() {
  char buf[256];
  // With no input waiting the read gives -1 and the loop below does nothing. An unfinished line
  // stays in line and line_len until a later call brings its end.
  ssize_t n = ::read(0, buf, sizeof(buf));
  if (n == 0) exit(0); // the test closed our input: done
  for (ssize_t i = 0; i < n; i++) {
    if (buf[i] == '\n') {
      line[line_len] = 0;
      runLine(line);
      line_len = 0;
    } else if (line_len + 1 < sizeof(line)) {
      line[line_len++] = buf[i];
    }
  }
}

} // namespace

void portduinoSetup() {
  native_radio_backend_init();
}

void setup() {
  if (!radio_init(radio)) exit(2);
  // The seed comes from the radio, so radio_init has to succeed first.
  fast_rng.begin(radio_driver.getRngSeed());
  radio_driver.setParams(869.618f, 62.5f, 8, 5);
  radio_driver.setTxPower(22);
  client.self_id = radio_new_identity();
  client.begin();
  // Without O_NONBLOCK the read in loop() would stop the mesh until the test sent something.
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  vollin_watch_fd(0);
  // Printed last, so a test that has seen this line knows the client is set up.
  printHexLine("ready", client.self_id.pub_key, PUB_KEY_SIZE);
}

void loop() {
  // Input goes first, so a packet made from a command is already handed over when client.loop()
  // runs in the same pass.
  readInput();
  client.loop();
  board.idle(uint32_t(client.millisUntilDue(100)));
}
