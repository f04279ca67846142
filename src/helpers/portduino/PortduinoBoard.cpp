#include <helpers/portduino/PortduinoBoard.h>

#include <BuildInfo.h>
#include <FS.h>

#include <cstdio>
#include <unistd.h>

void PortduinoBoard::reboot() {
  fflush(nullptr);
  _exit(0);
}

void PortduinoBoard::idle(uint32_t max_ms) {
  _wait(max_ms);
}

void PortduinoBoard::begin() {
  printBanner();
  fflush(stdout);
}

void PortduinoBoard::printBanner() {
  // The node's file system takes the framework's root, so before and after it is mounted this is the
  // directory the node's files live in.
  const char* root = PortduinoFS.impl()->mountpoint();
  printf("Varnholt: %s\n", VARNHOLT_FIRMWARE_VERSION);
  printf("commit: %s\n", VARNHOLT_COMMIT);
  printf("built: %s\n", VARNHOLT_BUILD_TIME);
  printf("board: %s\n", getManufacturerName());
  printf("filesystem: %s\n", root ? root : "(none)");
}
