#pragma once
// The simulator's board: the host board, named for the simulated SX1262 station, whose banner also
// says which firmware package, node and medium it runs with and what radio the simulator gave it.

#include <Idle.h>
#include <helpers/portduino/PortduinoBoard.h>

class OrreryBoard : public PortduinoBoard {
 public:
  // Sleeps in the simulated radio's idle wait, which the radio, the console and watched sockets wake.
  OrreryBoard() : PortduinoBoard(vollin_idle) {}
  const char* getManufacturerName() const override { return "orrery SX1262"; }
  void printBanner() override;
};
