#pragma once
// SX1262 opcodes, interrupt bits, status fields and register addresses that the emulated chip knows.

#include <cstdint>

namespace airlume {
namespace sx {

enum Opcode : uint8_t {
  OP_NOP = 0x00, // a lone 0x00 is a no-op; 0x00 with six parameter bytes is ResetStats
  OP_CLEAR_IRQ_STATUS = 0x02,
  OP_CLEAR_DEVICE_ERRORS = 0x07,
  OP_SET_DIO_IRQ_PARAMS = 0x08,
  OP_WRITE_REGISTER = 0x0D,
  OP_WRITE_BUFFER = 0x0E,
  OP_GET_STATS = 0x10,
  OP_GET_PACKET_TYPE = 0x11,
  OP_GET_IRQ_STATUS = 0x12,
  OP_GET_RX_BUFFER_STATUS = 0x13,
  OP_GET_PACKET_STATUS = 0x14,
  OP_GET_RSSI_INST = 0x15,
  OP_GET_DEVICE_ERRORS = 0x17,
  OP_READ_REGISTER = 0x1D,
  OP_READ_BUFFER = 0x1E,
  OP_SET_STANDBY = 0x80,
  OP_SET_RX = 0x82,
  OP_SET_TX = 0x83,
  OP_SET_SLEEP = 0x84,
  OP_SET_RF_FREQUENCY = 0x86,
  OP_SET_CAD_PARAMS = 0x88,
  OP_CALIBRATE = 0x89,
  OP_SET_PACKET_TYPE = 0x8A,
  OP_SET_MODULATION_PARAMS = 0x8B,
  OP_SET_PACKET_PARAMS = 0x8C,
  OP_SET_TX_PARAMS = 0x8E,
  OP_SET_BUFFER_BASE_ADDRESS = 0x8F,
  OP_SET_RX_TX_FALLBACK_MODE = 0x93,
  OP_SET_RX_DUTY_CYCLE = 0x94,
  OP_SET_PA_CONFIG = 0x95,
  OP_SET_REGULATOR_MODE = 0x96,
  OP_SET_DIO3_AS_TCXO_CTRL = 0x97,
  OP_CALIBRATE_IMAGE = 0x98,
  OP_SET_DIO2_AS_RF_SWITCH_CTRL = 0x9D,
  OP_STOP_TIMER_ON_PREAMBLE = 0x9F,
  OP_SET_LORA_SYMB_NUM_TIMEOUT = 0xA0,
  OP_GET_STATUS = 0xC0,
  OP_SET_FS = 0xC1,
  OP_SET_CAD = 0xC5,
  OP_SET_TX_CONTINUOUS_WAVE = 0xD1,
  OP_SET_TX_INFINITE_PREAMBLE = 0xD2,
};

// Command status, bits 3:1 of the status byte.
constexpr uint8_t CMD_OK = 1;
constexpr uint8_t CMD_TIMEOUT = 3;
constexpr uint8_t CMD_ERROR = 4;   // unknown opcode, wrong length or a parameter out of range
constexpr uint8_t CMD_FAILURE = 5; // cannot be executed now

// Chip mode, bits 6:4 of the status byte.
enum ModeCode : uint8_t { MODE_STDBY_RC = 2, MODE_STDBY_XOSC = 3, MODE_FS = 4, MODE_RX = 5, MODE_TX = 6 };

enum Irq : uint16_t {
  IRQ_TX_DONE = 0x0001,
  IRQ_RX_DONE = 0x0002,
  IRQ_PREAMBLE_DETECTED = 0x0004,
  IRQ_SYNC_WORD_VALID = 0x0008,
  IRQ_HEADER_VALID = 0x0010,
  IRQ_HEADER_ERR = 0x0020,
  IRQ_CRC_ERR = 0x0040,
  IRQ_CAD_DONE = 0x0080,
  IRQ_CAD_DETECTED = 0x0100,
  IRQ_TIMEOUT = 0x0200,
};

enum DeviceError : uint16_t {
  ERR_RC64K_CALIB = 0x0001,
  ERR_RC13M_CALIB = 0x0002,
  ERR_PLL_CALIB = 0x0004,
  ERR_ADC_CALIB = 0x0008,
  ERR_IMG_CALIB = 0x0010,
  ERR_XOSC_START = 0x0020,
};

enum Register : uint16_t {
  REG_RETENTION_LIST = 0x029F, // count, then up to four big-endian addresses
  REG_VERSION = 0x0320,        // 16 bytes
  REG_IQ_POLARITY = 0x0736,
  REG_SYNC_WORD_MSB = 0x0740,
  REG_SYNC_WORD_LSB = 0x0741,
  REG_RANDOM_0 = 0x0819, // 0x0819..0x081C: random number
  REG_TX_MODULATION = 0x0889,
  REG_RX_GAIN = 0x08AC,
  REG_TX_CLAMP = 0x08D8,
  REG_ANA_LNA = 0x08E2,
  REG_ANA_MIXER = 0x08E5,
  REG_OCP = 0x08E7,
};

constexpr uint8_t PACKET_TYPE_GFSK = 0x00;
constexpr uint8_t PACKET_TYPE_LORA = 0x01;
constexpr uint32_t RX_CONTINUOUS = 0xFFFFFF;
constexpr uint8_t RX_GAIN_POWER_SAVING = 0x94;
constexpr uint8_t SLEEP_WARM_START = 0x04;

// Timeouts and delays count in ticks of 15.625 us.
inline uint64_t ticksToUs(uint32_t ticks) {
  return uint64_t(ticks) * 125u / 8u;
}

} // namespace sx
} // namespace airlume
