#pragma once
// The radio driver kit: hardware layer, module, generic physical layer and the SX126x family.

#include "ArduinoHal.h"
#include "Module.h"
#include "PhysicalLayer.h"
#include "RadioStatus.h"
#include "SX126x.h"
#include "SX126xCommands.h"
#include "SX1262.h"
