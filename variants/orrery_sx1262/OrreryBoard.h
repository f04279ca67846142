#pragma once
// The simulator's board: the host board, named for the simulated SX1262 station, whose banner also
// says which firmware package, node and medium it runs with and what radio the simulator gave it.

#include <helpers/portduino/PortduinoBoard.h>

class OrreryBoard : public PortduinoBoard {
 public:
  const char* getManufacturerName() const override { return "orrery SX1262"; }
  void printBanner() override;
};
