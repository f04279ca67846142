#pragma once
// Simulated GPIO pins, NUM_GPIOS slots. The program reaches them through pinMode/digitalRead/digitalWrite/
// attachInterrupt; a backend binds its own pin objects with gpioBind to give the pins behaviour. Writes
// to a pin that is not silent are logged. Main thread only.

#include <cstdint>

typedef uint32_t pin_size_t;
typedef void (*voidFuncPtr)(void);

enum PinStatus : uint8_t { LOW = 0, HIGH = 1 };
enum PinMode : uint8_t { INPUT = 0, OUTPUT = 1, INPUT_PULLUP = 2, INPUT_PULLDOWN = 3 };
// Interrupt modes; HIGH and LOW (the pin levels) may be given as well.
enum InterruptMode : uint8_t { CHANGE = 2, FALLING = 3, RISING = 4 };

constexpr pin_size_t NUM_GPIOS = 64;

class GPIOPin {
 public:
  GPIOPin(pin_size_t num, const char* name);
  virtual ~GPIOPin() = default;

  pin_size_t getPinNum() const { return _num; }
  const char* getName() const { return _name; }
  PinMode getPinMode() const { return _mode; }
  void setPinMode(PinMode mode) { _mode = mode; }
  void setSilent(bool silent = true) { _silent = silent; }
  bool isSilent() const { return _silent; }

  PinStatus getStatus() const { return _status; }
  uint8_t getInterruptMode() const { return _irq_mode; }

  // A read of a pin that is not an output refreshes it first.
  PinStatus readPin();
  virtual void writePin(PinStatus s);
  // Takes a new status from the hardware and stores it; then runs the handler when the change matches
  // its mode (RISING: low then high, FALLING: high then low, CHANGE: any difference, HIGH or LOW:
  // the new level).
  void refreshState();
  void attachInterrupt(voidFuncPtr handler, uint8_t mode);
  void detachInterrupt();
  bool hasInterrupt() const { return _handler != nullptr; }

 protected:
  // What the hardware shows now; by default the last stored status.
  virtual PinStatus readPinHardware() { return _status; }
  PinStatus _status = LOW;

 private:
  pin_size_t _num;
  const char* _name;
  PinMode _mode = INPUT;
  voidFuncPtr _handler = nullptr;
  uint8_t _irq_mode = 0;
  bool _silent = false;
};

// Hands a pin object to the framework, which keeps it for the life of the process. Once any pin is
// bound, the main loop runs its passes back to back.
void gpioBind(GPIOPin* pin);
// Refreshes every pin that has an interrupt handler (before each pass of the main loop and in delay()).
void gpioIdle();
// True once a pin object has been bound.
bool gpioAnyBound();
// The pin in a slot (a plain pin until one is bound there); nullptr beyond the last slot.
GPIOPin* gpioPin(pin_size_t pin);
// Puts plain pins back in every slot and forgets that any was bound (between test cases).
void gpioUnbindAll();

void pinMode(pin_size_t pin, uint8_t mode);
void digitalWrite(pin_size_t pin, uint8_t status);
int digitalRead(pin_size_t pin);
void attachInterrupt(pin_size_t pin, voidFuncPtr handler, uint8_t mode);
void detachInterrupt(pin_size_t pin);
inline pin_size_t digitalPinToInterrupt(pin_size_t pin) {
  return pin;
}
