#pragma once
// Status codes of the radio driver: 0 for success, negative for a failure or, for the channel scan, the
// scan's finding.

#include <cstdint>

constexpr int16_t RADIOLIB_ERR_NONE = 0;
constexpr int16_t RADIOLIB_ERR_UNKNOWN = -1;
constexpr int16_t RADIOLIB_ERR_CHIP_NOT_FOUND = -2;
constexpr int16_t RADIOLIB_ERR_PACKET_TOO_LONG = -4;
constexpr int16_t RADIOLIB_ERR_CRC_MISMATCH = -7;
constexpr int16_t RADIOLIB_ERR_INVALID_BANDWIDTH = -8;
constexpr int16_t RADIOLIB_ERR_INVALID_SPREADING_FACTOR = -9;
constexpr int16_t RADIOLIB_ERR_INVALID_CODING_RATE = -10;
constexpr int16_t RADIOLIB_ERR_INVALID_FREQUENCY = -12;
constexpr int16_t RADIOLIB_ERR_INVALID_OUTPUT_POWER = -13;
// Channel scan: no LoRa activity on the channel.
constexpr int16_t RADIOLIB_CHANNEL_FREE = -15;
// Channel scan: LoRa activity found.
constexpr int16_t RADIOLIB_LORA_DETECTED = -16;
constexpr int16_t RADIOLIB_ERR_INVALID_CURRENT_LIMIT = -17;
constexpr int16_t RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH = -18;
constexpr int16_t RADIOLIB_ERR_INVALID_TCXO_VOLTAGE = -19;
// The chip raised no interrupt in the time the channel scan may take.
constexpr int16_t RADIOLIB_ERR_SCAN_TIMEOUT = -20;
// BUSY stayed high, or the chip reported a command timeout.
constexpr int16_t RADIOLIB_ERR_SPI_CMD_TIMEOUT = -705;
// The chip rejected the command frame (unknown opcode, wrong length, parameter out of range).
constexpr int16_t RADIOLIB_ERR_SPI_CMD_INVALID = -706;
// The chip could not execute the command (wrong mode, or its oscillator did not start).
constexpr int16_t RADIOLIB_ERR_SPI_CMD_FAILED = -707;
