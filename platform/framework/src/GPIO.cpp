// The pin slots, the pin base class and the Arduino pin calls.

#include "Arduino.h"

#include <cstdio>

namespace {

// Plain pins, one per slot, made on first use and kept for the life of the process.
struct PlainPins {
  char names[NUM_GPIOS][8];
  GPIOPin* pins[NUM_GPIOS];
  PlainPins() {
    for (pin_size_t i = 0; i < NUM_GPIOS; i++) {
      snprintf(names[i], sizeof(names[i]), "GPIO%u", static_cast<unsigned>(i));
      pins[i] = new GPIOPin(i, names[i]);
    }
  }
};

PlainPins& plainPins() {
  static PlainPins plain;
  return plain;
}

// Each slot points to its plain pin or to the pin bound over it. Go through slots(), which fills
// the table on first use.
GPIOPin* s_slots[NUM_GPIOS];
bool s_slots_ready = false;
// Set by gpioBind() and cleared only by gpioUnbindAll(). While it is set, delay() polls the pins
// and portduinoPass() does not pause.
bool s_any_bound = false;

GPIOPin** slots() {
  if (!s_slots_ready) {
    PlainPins& plain = plainPins();
    for (pin_size_t i = 0; i < NUM_GPIOS; i++) s_slots[i] = plain.pins[i];
    s_slots_ready = true;
  }
  return s_slots;
}

GPIOPin* slot(pin_size_t pin) {
  if (pin >= NUM_GPIOS) {
    portduinoError("GPIO%u does not exist", static_cast<unsigned>(pin));
    return nullptr;
  }
  return slots()[pin];
}

} // namespace

GPIOPin::GPIOPin(pin_size_t num, const char* name) : _num(num), _name(name) {}

// An output reports the level last written. In other modes this samples the hardware, so a plain
// read can run the interrupt handler.
PinStatus GPIOPin::readPin() {
  if (_mode != OUTPUT) refreshState();
  return _status;
}

void GPIOPin::writePin(PinStatus s) {
  _status = s;
}

// Interrupts are simulated by comparing two polls, and the handler runs on the calling thread. A
// pulse that starts and ends between two polls goes unnoticed.
void GPIOPin::refreshState() {
  PinStatus old = _status;
  PinStatus now = readPinHardware();
  // Stored before the handler runs, so a handler that reads the pin does not see the same edge
  // again.
  _status = now;
  if (_handler == nullptr) return;
  bool fire = false;
  switch (_irq_mode) {
  case RISING:
    fire = old == LOW && now == HIGH;
    break;
  case FALLING:
    fire = old == HIGH && now == LOW;
    break;
  case CHANGE:
    fire = old != now;
    break;
  // The two level modes fire on every poll while the level lasts, not once per change.
  case HIGH:
    fire = now == HIGH;
    break;
  case LOW:
    fire = now == LOW;
    break;
  default:
    break;
  }
  if (fire) _handler();
}

void GPIOPin::attachInterrupt(voidFuncPtr handler, uint8_t mode) {
  _irq_mode = mode;
  _handler = handler;
}

void GPIOPin::detachInterrupt() {
  _handler = nullptr;
  _irq_mode = 0;
}

// The slot keeps the bare pointer, so the pin must live as long as it is bound. A handler attached
// earlier stays with the replaced pin object and is no longer polled here, so bind first and
// attach afterwards.
void gpioBind(GPIOPin* pin) {
  if (pin == nullptr) return;
  if (pin->getPinNum() >= NUM_GPIOS) {
    portduinoError("GPIO%u does not exist, %s not bound", static_cast<unsigned>(pin->getPinNum()),
                   pin->getName());
    return;
  }
  slots()[pin->getPinNum()] = pin;
  s_any_bound = true;
}

void gpioIdle() {
  GPIOPin** all = slots();
  for (pin_size_t i = 0; i < NUM_GPIOS; i++) {
    if (all[i]->hasInterrupt()) all[i]->refreshState();
  }
}

bool gpioAnyBound() {
  return s_any_bound;
}

// Unlike slot(), this returns null for a number out of range without logging.
GPIOPin* gpioPin(pin_size_t pin) {
  return pin < NUM_GPIOS ? slots()[pin] : nullptr;
}

// Bound pins are dropped from the slots, neither reset nor deleted. The plain pins return without
// handlers, as inputs at LOW.
void gpioUnbindAll() {
  PlainPins& plain = plainPins();
  for (pin_size_t i = 0; i < NUM_GPIOS; i++) {
    GPIOPin* p = plain.pins[i];
    p->detachInterrupt();
    p->setPinMode(INPUT);
    p->writePin(LOW);
    p->setSilent(false);
    s_slots[i] = p;
  }
  // The loop has filled every slot, so slots() need not do it again.
  s_slots_ready = true;
  s_any_bound = false;
}

void pinMode(pin_size_t pin, uint8_t mode) {
  if (GPIOPin* p = slot(pin)) p->setPinMode(static_cast<PinMode>(mode));
}

void digitalWrite(pin_size_t pin, uint8_t status) {
  GPIOPin* p = slot(pin);
  if (p == nullptr) return;
  PinStatus level = status ? HIGH : LOW;
  if (!p->isSilent()) portduinoInfo("%s: digitalWrite(%d)", p->getName(), level);
  p->writePin(level);
}

int digitalRead(pin_size_t pin) {
  GPIOPin* p = slot(pin);
  return p ? p->readPin() : LOW;
}

void attachInterrupt(pin_size_t pin, voidFuncPtr handler, uint8_t mode) {
  if (GPIOPin* p = slot(pin)) p->attachInterrupt(handler, mode);
}

void detachInterrupt(pin_size_t pin) {
  if (GPIOPin* p = slot(pin)) p->detachInterrupt();
}
