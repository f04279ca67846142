// The radio wrapper over a scripted driver: every read leaves the radio listening and takes a frame
// once, transmissions end on the interrupt, the noise floor is the truncated average of 64 accepted
// samples, listen-before-talk follows threshold and scan, scores and packet times follow their rules.

#include <helpers/radiolib/RadioLibWrapper.h>

#include <RadioStatus.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The wrapper's own logic is tested here without a radio. A fake driver returns results the test
// sets and counts calls, a fake board counts the transmit hooks, and TestWrapper scripts the RSSI
// and whether a frame is arriving. An interrupt is played by calling the function that begin gave
// the driver, so begin has to run first. The test then drives each step by hand: recvRaw starts
// reception and reads a waiting frame, while loop gathers noise floor samples. Several tests call
// begin again to give each table row a fresh start.
class FakeDriver : public PhysicalLayer {
 public:
  int standby_calls = 0, sleep_calls = 0, finish_calls = 0;
  int start_receive_calls = 0, length_calls = 0, read_calls = 0, scan_calls = 0;
  int16_t start_receive_result = RADIOLIB_ERR_NONE;
  int16_t start_transmit_result = RADIOLIB_ERR_NONE;
  int16_t read_result = RADIOLIB_ERR_NONE;
  int16_t scan_result = RADIOLIB_CHANNEL_FREE;
  size_t frame_len = 0;
  size_t last_read_len = 0;
  size_t preamble = 0;
  uint32_t time_on_air_us = 0;
  void (*action)(void) = nullptr;

  int16_t standby() override { return standby_calls++, RADIOLIB_ERR_NONE; }
  int16_t sleep() override { return sleep_calls++, RADIOLIB_ERR_NONE; }
  int16_t startReceive() override { return start_receive_calls++, start_receive_result; }
  int16_t startTransmit(const uint8_t*, size_t, uint8_t) override { return start_transmit_result; }
  int16_t finishTransmit() override { return finish_calls++, RADIOLIB_ERR_NONE; }
  int16_t readData(uint8_t* data, size_t len) override {
    read_calls++;
    last_read_len = len;
    memset(data, 0xAB, len);
    return read_result;
  }
  size_t getPacketLength(bool) override { return length_calls++, frame_len; }
  int16_t setPreambleLength(size_t len) override { return preamble = len, RADIOLIB_ERR_NONE; }
  int16_t setOutputPower(int8_t) override { return RADIOLIB_ERR_NONE; }
  uint32_t getTimeOnAir(size_t) override { return time_on_air_us; }
  int16_t scanChannel() override { return scan_calls++, scan_result; }
  float getRSSI() override { return -80.0f; }
  float getSNR() override { return 5.0f; }
  void setPacketReceivedAction(void (*func)(void)) override { action = func; }

 protected:
  void randomBytes(uint8_t* out, size_t len) override { memset(out, 0, len); }
};

class FakeBoard : public mesh::MainBoard {
 public:
  // The two hooks are counted apart so that a test can see them stay paired, even when a
  // transmission is refused.
  int before_tx = 0, after_tx = 0;
  uint8_t startup_reason = 0;
  uint16_t getBattMilliVolts() override { return 4200; }
  const char* getManufacturerName() const override { return "test"; }
  void onBeforeTransmit() override { before_tx++; }
  void onAfterTransmit() override { after_tx++; }
  void reboot() override {}
  void idle(uint32_t) override {}
  uint8_t getStartupReason() const override { return startup_reason; }
};

class TestWrapper : public RadioLibWrapper {
 public:
  using RadioLibWrapper::RadioLibWrapper;
  // This stands for a frame still on the air. A frame that has fully arrived is a separate state,
  // set by the interrupt, and the wrapper has to respect both.
  bool receiving = false;
  float rssi_now = -110.0f;
  // Counting the reads tells a reading that was refused from one that was never taken.
  int rssi_reads = 0;
  uint8_t sf = 8;

  bool isReceivingPacket() override { return receiving; }
  void setParams(float, float, uint8_t, uint8_t) override {}
  float getCurrentRSSI() override { return rssi_reads++, rssi_now; }
  uint8_t getSpreadingFactor() override { return sf; }
  uint16_t samples() const { return _num_floor_samples; }
};

class WrapperTest : public ::testing::Test {
 protected:
  // The driver and the board are declared before the wrapper built from them, so they are also
  // destroyed after it.
  FakeDriver drv;
  FakeBoard board;
  TestWrapper radio{drv, board};
  uint8_t buf[256];

  void SetUp() override { radio.begin(); }
  // The same function signals a received frame, the end of a transmission and a finished scan. The
  // wrapper can tell them apart only by what it was doing at the time.
  void interrupt() {
    ASSERT_NE(drv.action, nullptr);
    drv.action();
  }
  void listen() {
    radio.recvRaw(buf, 255);
    ASSERT_TRUE(radio.isInRecvMode());
  }
  // One full cycle of samples at one RSSI, then the pass that computes the floor.
  void sampleCycle(float rssi) {
    // The passes count only while the radio listens and the RSSI is within 13 dB of the current
    // floor; otherwise the cycle does not fill up.
    radio.rssi_now = rssi;
    for (int i = 0; i < 64; i++) radio.loop();
    radio.loop();
  }
};

TEST_F(WrapperTest, beginInstallsTheInterruptAndThePreambleOfTheSpreadingFactor) {
  EXPECT_NE(drv.action, nullptr);
  EXPECT_EQ(drv.preamble, 32u);
  radio.sf = 9;
  radio.begin();
  EXPECT_EQ(drv.preamble, 16u);
  // The loop crosses the step between SF8 and SF9, where the preamble halves from 32 to 16
  // symbols.
  for (uint8_t sf = 5; sf <= 12; sf++)
    EXPECT_EQ(RadioLibWrapper::preambleLengthForSF(sf), sf <= 8 ? 32 : 16) << +sf;
}

TEST_F(WrapperTest, wokenByTheRadioTheFirstReadTakesTheFrame) {
  // Reason 1 makes begin treat a frame as already waiting. The interrupt for it came before the
  // handler was installed and will not come again, so without this the frame that woke the board
  // would be missed.
  board.startup_reason = 1;
  radio.begin();
  drv.frame_len = 12;
  EXPECT_EQ(radio.recvRaw(buf, 255), 12);
}

TEST_F(WrapperTest, everyReadLeavesTheRadioListeningAndRetriesARefusedStart) {
  EXPECT_FALSE(radio.isInRecvMode());
  drv.start_receive_result = -705;
  // After a refused start the wrapper stays marked as not listening, and that is what makes the
  // next recvRaw try again.
  EXPECT_EQ(radio.recvRaw(buf, 255), 0);
  EXPECT_FALSE(radio.isInRecvMode());
  drv.start_receive_result = RADIOLIB_ERR_NONE;
  EXPECT_EQ(radio.recvRaw(buf, 255), 0);
  EXPECT_TRUE(radio.isInRecvMode());
  EXPECT_EQ(drv.start_receive_calls, 2);
  radio.recvRaw(buf, 255);
  EXPECT_EQ(drv.start_receive_calls, 2) << "already listening";
  EXPECT_EQ(drv.length_calls, 0) << "no interrupt, no frame";
}

TEST_F(WrapperTest, aFrameIsTakenOnceCutToTheBufferAndCounted) {
  struct Case {
    size_t frame_len;
    int sz;
    int16_t read_result;
    int expect_len;
    uint32_t recv, errors;
  } cases[] = {
      {40, 255, RADIOLIB_ERR_NONE, 40, 1, 0},
      {40, 16, RADIOLIB_ERR_NONE, 16, 1, 0}, // longer than the buffer: cut, still counted
      {0, 255, RADIOLIB_ERR_NONE, 0, 0, 0},  // nothing there: no read, no count
      {40, 255, RADIOLIB_ERR_CRC_MISMATCH, 0, 0, 1},
      {40, 0, RADIOLIB_ERR_NONE, 0, 0, 0}, // no room: the driver is never asked for "all of it"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frame " << c.frame_len << " into " << c.sz);
    // The fresh begin and the cleared counters keep a row's expected counts independent of the
    // rows before it.
    radio.begin();
    radio.resetStats();
    listen();
    drv.frame_len = c.frame_len;
    drv.read_result = c.read_result;
    drv.read_calls = 0;
    interrupt();
    EXPECT_EQ(radio.recvRaw(buf, c.sz), c.expect_len);
    // The driver is read only when there is a frame and room for it. A CRC error shows up in the
    // read itself, so that row expects one read although it delivers nothing.
    EXPECT_EQ(drv.read_calls, c.expect_len > 0 || c.errors > 0 ? 1 : 0);
    if (drv.read_calls > 0) {
      EXPECT_EQ(drv.last_read_len, std::min(size_t(c.sz), c.frame_len));
    }
    EXPECT_EQ(radio.getPacketsRecv(), c.recv);
    EXPECT_EQ(radio.getPacketsRecvErrors(), c.errors);
    EXPECT_TRUE(radio.isInRecvMode()) << "listening again in the same call";
    EXPECT_EQ(radio.recvRaw(buf, c.sz), 0) << "taken once";
    // A frame with a CRC error is used up as well: the second call does not read it again.
    EXPECT_EQ(drv.read_calls, c.expect_len > 0 || c.errors > 0 ? 1 : 0);
  }
}

TEST_F(WrapperTest, aTransmissionEndsOnTheInterruptAndIsCountedOnce) {
  listen();
  ASSERT_TRUE(radio.startSendRaw(buf, 20));
  EXPECT_EQ(board.before_tx, 1);
  EXPECT_FALSE(radio.isInRecvMode());
  EXPECT_FALSE(radio.isSendComplete());
  interrupt();
  EXPECT_TRUE(radio.isSendComplete());
  // The first true result uses up the interrupt and counts the packet, so a caller has to act on
  // it at once; asking again gives false.
  EXPECT_FALSE(radio.isSendComplete());
  EXPECT_EQ(radio.getPacketsSent(), 1u);
  radio.onSendFinished();
  EXPECT_EQ(drv.finish_calls, 1);
  EXPECT_EQ(board.after_tx, 1);
  // The end of the transmission came through the same interrupt as a frame would. It must be gone
  // by now, or this call would ask the driver for a packet.
  radio.recvRaw(buf, 255);
  EXPECT_TRUE(radio.isInRecvMode());
  EXPECT_EQ(radio.getPacketsRecv(), 0u) << "the end of a transmission is no frame";
}

TEST_F(WrapperTest, aRefusedTransmissionReturnsToStandby) {
  listen();
  drv.start_transmit_result = RADIOLIB_ERR_PACKET_TOO_LONG;
  EXPECT_FALSE(radio.startSendRaw(buf, 20));
  EXPECT_EQ(drv.standby_calls, 1);
  EXPECT_EQ(board.before_tx, 1);
  // The board was prepared before the driver refused, so the closing hook has to run here too, or
  // the board would stay in its transmit state. The radio is left in standby until the next
  // recvRaw.
  EXPECT_EQ(board.after_tx, 1);
  EXPECT_FALSE(radio.isInRecvMode());
  EXPECT_FALSE(radio.isSendComplete());
}

TEST_F(WrapperTest, theNoiseFloorIsTheTruncatedAverageOfOneCycle) {
  // In the second row 32 readings of -100 and 32 of -101 add up to -6432, and divided by 64 that
  // is -100.5. Dropping the fraction moves a negative value up, to -100.
  struct Case {
    std::vector<float> rssi; // repeated over the 64 samples
    int floor;
  } cases[] = {
      {{-100.9f}, -100},          // each reading truncates toward zero
      {{-100.0f, -101.0f}, -100}, // average -100.5 truncates toward zero
      {{-121.0f, -122.0f}, -120}, // average -121.5 is raised to the lowest floor
      {{-125.0f}, -120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.floor);
    radio.begin();
    listen();
    for (int i = 0; i < 64; i++) {
      // pollMillis tells the main loop when the next pass is wanted: 0 means at once, -1 means no
      // wish. The pass that computes the floor is still asked for after the last sample.
      EXPECT_EQ(radio.pollMillis(), 0);
      radio.rssi_now = c.rssi[i % c.rssi.size()];
      radio.loop();
    }
    EXPECT_EQ(radio.getNoiseFloor(), 0) << "computed on the next pass";
    EXPECT_EQ(radio.pollMillis(), 0);
    radio.loop();
    EXPECT_EQ(radio.getNoiseFloor(), c.floor);
    EXPECT_EQ(radio.pollMillis(), -1) << "cycle done, no wish";
    int reads = radio.rssi_reads;
    radio.loop();
    EXPECT_EQ(radio.rssi_reads, reads) << "no new cycle by itself";
  }
}

TEST_F(WrapperTest, samplesAreRefusedAboveTheFloorDuringAFrameAndOutsideReception) {
  radio.rssi_now = 13.0f;
  radio.loop();
  EXPECT_EQ(radio.samples(), 0) << "not listening: no sample";
  EXPECT_EQ(radio.pollMillis(), -1);

  listen();
  radio.loop();
  EXPECT_EQ(radio.samples(), 1) << "a floor of 0 takes up to 13 dBm";
  radio.rssi_now = 13.5f; // truncates to 13
  radio.loop();
  EXPECT_EQ(radio.samples(), 2);
  // A reading has to be below the floor plus 14 after truncation: 13.5 becomes 13 and passes, 14
  // does not. A refused sample asks for the next pass in 20 ms instead of at once, which keeps the
  // loop from spinning while the channel is loud.
  radio.rssi_now = 14.0f;
  radio.loop();
  EXPECT_EQ(radio.samples(), 2);
  EXPECT_EQ(radio.pollMillis(), 20);

  radio.rssi_now = -100.0f;
  radio.receiving = true;
  int reads = radio.rssi_reads;
  radio.loop();
  EXPECT_EQ(radio.samples(), 2);
  EXPECT_EQ(radio.rssi_reads, reads) << "a frame's energy is not sampled";
  EXPECT_EQ(radio.pollMillis(), 20);
  radio.receiving = false;
  radio.loop();
  EXPECT_EQ(radio.samples(), 3);
  EXPECT_EQ(radio.pollMillis(), 0);

  interrupt(); // a frame waits: no sampling until it is read
  radio.loop();
  EXPECT_EQ(radio.samples(), 3);
}

TEST_F(WrapperTest, calibrationRestartsOnlyAFinishedCycleAndTheNewFloorGuardsTheNext) {
  listen();
  radio.rssi_now = -100.0f;
  for (int i = 0; i < 10; i++) radio.loop();
  radio.triggerNoiseFloorCalibrate(7);
  EXPECT_EQ(radio.samples(), 10) << "a cycle under way goes on";
  // With 10 samples in hand, 54 passes complete the 64 and the 55th computes the floor. Had the
  // trigger restarted the cycle, no floor would be ready here.
  for (int i = 0; i < 55; i++) radio.loop();
  ASSERT_EQ(radio.getNoiseFloor(), -100);

  radio.triggerNoiseFloorCalibrate(7);
  EXPECT_EQ(radio.samples(), 0);
  EXPECT_EQ(radio.pollMillis(), 0);
  // The finished floor of -100 stays in force while the new cycle gathers, so the limit is now
  // -86. A floor put back to 0 would let this reading in.
  radio.rssi_now = -86.0f; // floor + 14
  radio.loop();
  EXPECT_EQ(radio.samples(), 0);
  radio.rssi_now = -87.0f;
  radio.loop();
  EXPECT_EQ(radio.samples(), 1);
}

TEST_F(WrapperTest, agcResetWaitsForFramesAndRestartsTheFloor) {
  // Nothing has started reception yet, so these passes take no sample; the floor checked below
  // comes from the cycle after listen.
  sampleCycle(-100.0f);
  listen();
  sampleCycle(-100.0f);
  ASSERT_EQ(radio.getNoiseFloor(), -100);

  radio.receiving = true;
  radio.resetAGC();
  EXPECT_EQ(drv.sleep_calls, 0) << "skipped while a frame arrives";
  radio.receiving = false;
  interrupt();
  radio.resetAGC();
  EXPECT_EQ(drv.sleep_calls, 0) << "skipped while a frame waits";
  // Reading uses up the waiting interrupt, even though the driver has no bytes to give, and so
  // clears the way for the reset.
  radio.recvRaw(buf, 255);

  radio.resetAGC();
  EXPECT_EQ(drv.sleep_calls, 1);
  // With the floor back at 0 the next cycle again takes readings up to 13, so an old low floor
  // cannot shut out what the receiver measures after the reset.
  EXPECT_EQ(radio.getNoiseFloor(), 0);
  EXPECT_EQ(radio.samples(), 0);
  EXPECT_FALSE(radio.isInRecvMode());
  int starts = drv.start_receive_calls;
  radio.recvRaw(buf, 255);
  EXPECT_EQ(drv.start_receive_calls, starts + 1);
  EXPECT_TRUE(radio.isInRecvMode());
}

TEST_F(WrapperTest, listenBeforeTalkFollowsThresholdAndScan) {
  struct Case {
    int threshold;
    float rssi;
    bool cad;
    int16_t scan;
    bool busy;
  } cases[] = {
      {0, 50.0f, false, RADIOLIB_CHANNEL_FREE, false}, // nothing enabled: always free
      {10, 10.5f, false, RADIOLIB_CHANNEL_FREE, true}, // above floor 0 + 10
      {10, 10.0f, false, RADIOLIB_CHANNEL_FREE, false},
      {0, 0.0f, true, RADIOLIB_CHANNEL_FREE, false},
      {0, 0.0f, true, RADIOLIB_LORA_DETECTED, true},
      {0, 0.0f, true, RADIOLIB_ERR_SCAN_TIMEOUT, true}, // errors count as busy
      {10, 20.0f, true, RADIOLIB_CHANNEL_FREE, true},   // the RSSI test comes first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " rssi " << c.rssi << " scan "
                                    << c.scan);
    radio.begin();
    listen();
    // Besides restarting a finished cycle, this call sets the threshold for isChannelActive. The
    // floor is 0 after begin, so a threshold of 10 means busy above 10 dBm. The reading is not
    // truncated here as it is for samples: 10.5 is busy, 10.0 is not.
    radio.triggerNoiseFloorCalibrate(c.threshold);
    radio.setCADEnabled(c.cad);
    radio.rssi_now = c.rssi;
    drv.scan_result = c.scan;
    drv.scan_calls = 0;
    interrupt(); // as the scan's own interrupt would
    EXPECT_EQ(radio.isChannelActive(), c.busy);
    EXPECT_EQ(radio.isReceiving(), c.busy);
    bool scanned = drv.scan_calls > 0;
    // The scan runs only when it is enabled and the RSSI has not already settled the answer.
    EXPECT_EQ(scanned, c.cad && !(c.threshold != 0 && c.rssi > c.threshold));
    if (scanned) {
      // A scan takes the radio out of reception, so the wrapper has to start listening again
      // before it returns, whatever the result was.
      EXPECT_TRUE(radio.isInRecvMode());
      int lengths = drv.length_calls;
      radio.recvRaw(buf, 255);
      EXPECT_EQ(drv.length_calls, lengths) << "the scan's interrupt is no frame";
    }
  }
  radio.begin();
  radio.receiving = true;
  EXPECT_TRUE(radio.isReceiving());
}

TEST(WrapperScore, packetScoreFollowsTheSnrFloorAndLength) {
  // The score is the SNR margin over the floor of the spreading factor, divided by 10 and held
  // between 0 and 1, times 1 - len / 256. At SF7 the floor is -7.5, so -2.5 dB gives 0.5, and 128
  // bytes halve that to 0.25.
  struct Case {
    float snr;
    uint8_t sf;
    int len;
    float score;
  } cases[] = {
      {10.0f, 6, 10, 0.0f},                           // below the table
      {-7.5f, 7, 0, 0.0f},                            // exactly at the floor
      {-8.0f, 7, 0, 0.0f},                            // below it
      {-2.5f, 7, 128, 0.25f},                         // 0.5 * 0.5
      {-15.0f, 12, 64, 0.375f},                       // 0.5 * 0.75
      {2.5f, 8, 0, 1.0f},                             // clamped at 1
      {5.0f, 8, 256, 0.0f},                           // no room left
      {5.0f, 8, 300, 0.0f},     {5.0f, 13, 10, 0.0f}, // beyond the table
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(RadioLibWrapper::packetScoreInt(c.snr, c.sf, c.len), c.score)
        << c.snr << " dB, SF" << +c.sf << ", " << c.len << " bytes";
}

TEST_F(WrapperTest, packetTimesComeFromSymbolsAndTheDriversTimeOnAir) {
  // The payload time is what the time on air leaves after the preamble, stretched by 8 over the
  // coding rate to last as long as it would at 4/8. Both results round up to whole milliseconds:
  // 181.248 becomes 182 and 510.0032 becomes 511.
  struct Case {
    uint8_t sf;
    float bw;
    uint8_t cr;
    uint16_t preamble;
    uint32_t toa_us;
    uint32_t preamble_ms, payload_ms;
  } cases[] = {
      // 4096 us symbols: ((32 + 8) * 4 + 17) * 4096 / 4 = 181248 us
      {8, 62.5f, 5, 32, 500000, 182, 511},  // (500000 - 181248) * 8 / 5 = 510003.2
      {8, 62.5f, 8, 32, 500000, 182, 319},  // 4/8 needs no scaling
      {8, 62.5f, 5, 32, 181248, 182, 6111}, // not above the preamble: 4 s stand in, * 8 / 5
      {8, 62.5f, 8, 32, 0, 182, 3819},
      // 1024 us symbols at SF7/125 kHz; SF6 uses the larger coefficient
      // SF7 at 125 kHz: 1024 us symbols, ((16 + 8) * 4 + 17) * 1024 / 4 = 28928 us;
      // (100000 - 28928) * 8 / 6 = 94762.7
      {7, 125.0f, 6, 16, 100000, 29, 95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "SF" << +c.sf << " CR" << +c.cr << " toa " << c.toa_us);
    drv.time_on_air_us = c.toa_us;
    RadioLibWrapper::PacketMillis m = radio.calcMaxPacketMillis(c.sf, c.bw, c.cr, c.preamble);
    EXPECT_EQ(m.preamble_ms, c.preamble_ms);
    EXPECT_EQ(m.max_payload_ms, c.payload_ms);
  }
  drv.time_on_air_us = 10'000'000;
  // SF6 at 125 kHz: 512 us symbols, ((8 + 8) * 4 + 25) * 512 / 4 = 11392 us
  EXPECT_EQ(radio.calcMaxPacketMillis(6, 125.0f, 8, 8).preamble_ms, 12u);
  // A preamble longer than the stand-in leaves no payload time, never a negative one.
  EXPECT_EQ(radio.calcMaxPacketMillis(12, 7.8f, 8, 600).max_payload_ms, 0u);
}

TEST_F(WrapperTest, airtimeIsTheDriversTimeOnAirInWholeMilliseconds) {
  // The fraction is dropped here, so 1999 us is 1 ms, whereas the packet times above round up.
  drv.time_on_air_us = 1999;
  EXPECT_EQ(radio.getEstAirtimeFor(10), 1u);
  drv.time_on_air_us = 257024;
  EXPECT_EQ(radio.getEstAirtimeFor(255), 257u);
}

} // namespace
