/*
 * Scores a received frame from 0 to 1 by its SNR margin and length.
 */
#include "helpers/RadioPolicy.h"

namespace radio_policy {

float packetScore(float snr, uint8_t sf, int packet_len) {
  if (sf < MIN_SCORED_SF || sf > MAX_SCORED_SF) return 0.0f;
  const float limit = SNR_LIMITS[sf - MIN_SCORED_SF];
  if (snr < limit) return 0.0f;
  double success_rate_based_on_snr = (double(snr) - double(limit)) / 10.0;
  double collision_penalty = 1.0 - double(packet_len) / 256.0;
  // At sf 8, snr -5 and 64 bytes: 0.5 * 0.75 = 0.375.
  double score = success_rate_based_on_snr * collision_penalty;
  if (score < 0.0) score = 0.0;
  if (score > 1.0) score = 1.0;
  return static_cast<float>(score);
}

} // namespace radio_policy
