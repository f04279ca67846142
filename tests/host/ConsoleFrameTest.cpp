// The console's frame codec takes every golden stream of tests/data/console-frames.json apart into
// the recorded text and frames, whatever the pauses that abandon a frame under way, and writes the
// recorded frames; the Python twin is held to the same table.

#include <console/ConsoleFrame.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

const json& table() {
  static const json t = [] {
    std::ifstream in(std::string(VARNHOLT_TEST_DATA_DIR) + "/console-frames.json");
    return json::parse(in);
  }();
  return t;
}

// The decoder's sink: the events as the table writes them, adjacent text merged.
struct Events {
  json list = json::array();
  std::vector<uint8_t> frame_body;
  int id = -1;

  void text(uint8_t c) {
    if (!list.empty() && list.back().contains("text")) {
      std::vector<uint8_t> t = fromHex(list.back()["text"]);
      t.push_back(c);
      list.back()["text"] = toHex(t);
    } else {
      list.push_back({{"text", toHex({c})}});
    }
  }
  void begin(uint8_t frame_id, uint16_t) {
    id = frame_id;
    frame_body.clear();
  }
  void body(uint8_t c) { frame_body.push_back(c); }
  void end() { list.push_back({{"frame", {{"id", id}, {"body", toHex(frame_body)}}}}); }
};

TEST(ConsoleFrame, everyGoldenStreamIsTakenApartAsRecorded) {
  ASSERT_GE(table().at("streams").size(), 10u);
  for (const json& stream : table().at("streams")) {
    SCOPED_TRACE(stream.at("what").get<std::string>());
    console_frame::Decoder decoder;
    Events sink;
    for (const json& step : stream.at("steps")) {
      if (step.value("abandon", false)) {
        decoder.abandon(sink);
        continue;
      }
      for (uint8_t c : fromHex(step.at("bytes"))) decoder.take(c, sink);
    }
    EXPECT_EQ(sink.list, stream.at("events"));
  }
}

TEST(ConsoleFrame, framesAreWrittenAsRecorded) {
  for (const json& e : table().at("encoded")) {
    std::vector<uint8_t> body = fromHex(e.at("body"));
    std::vector<uint8_t> out(console_frame::HEADER_SIZE + body.size());
    size_t n = console_frame::encode(out.data(), uint8_t(e.at("id").get<int>()), body.data(), body.size());
    out.resize(n);
    EXPECT_EQ(toHex(out), e.at("hex").get<std::string>());
  }
}

} // namespace
