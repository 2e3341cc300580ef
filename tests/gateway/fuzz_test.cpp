// A seeded storm of set messages against a running tavro-gateway: JSON of
// every shape, sizes up to 1 MiB, nesting up to 100,000 deep, random bytes,
// random topic levels. Every message on a set topic is answered, every other
// one at most logged, the gateway stays up and its memory bounded.
// Then a seeded storm of random and mutated Modbus TCP frames on many
// connections, while another connection keeps reading the right value.
//
// TAVRO_GATEWAY_FUZZ_MESSAGES (1500), TAVRO_GATEWAY_FUZZ_FRAMES (3000) and
// TAVRO_GATEWAY_FUZZ_SEED (1) change the runs; `make fuzz` runs longer ones.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "tests/gateway/gateway_fixture.h"

namespace tavro::test {
namespace {

size_t FromEnvironment(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  // An unset or empty variable gives the fallback. Text that is not a number parses as 0.
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// The broker link's lines of a log, which tell whether the gateway lost the broker.
std::string BrokerLines(const std::string& log) {
  // Collects every log line that contains " broker: ", each cut to 300 characters. These lines are
  // printed when answers go missing.
  std::string lines;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (log.compare(at, end - at, " broker: ") != 0 &&
        log.substr(at, end - at).find(" broker: ") != std::string::npos) {
      lines += log.substr(at, std::min<size_t>(end - at, 300)) + "\n";
    }
  }
  return lines;
}

// Seeded with mt19937_64, so a given seed replays the same storm with the same standard library.
class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  // A uniform value from 0 to n-1. Every caller passes a positive n.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  // Arbitrary bytes, NUL and invalid UTF-8 included.
  std::string Bytes(size_t length) {
    std::string text(length, '\0');
    for (char& c : text) c = static_cast<char>(Below(256));
    return text;
  }

  // One level of a topic: printable, never a wildcard, a slash or empty.
  std::string Level() {
    // The alphabet has no '/', '+' or '#' but does hold '$', quotes, braces and backslashes. One
    // level in ten is 1 to 2000 characters long, the others 1 to 12.
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_-.$ !\"'{}[]\\:;,~";
    const size_t length = Below(10) == 0 ? 1 + Below(2000) : 1 + Below(12);
    std::string level;
    for (size_t i = 0; i < length; ++i) level += alphabet[Below(alphabet.size())];
    return level;
  }

  // Edge cases among the scalars: integers from -1000 to 68999, which reach past both ends of
  // uint16; 1e309, which overflows a double; a NUL and a lone surrogate escape; 3.4028235e+38, the
  // largest float; and -0.
  std::string Scalar() {
    switch (Below(9)) {
      case 0:
        return std::to_string(static_cast<int64_t>(Below(70000)) - 1000);
      case 1:
        return std::to_string(std::uniform_real_distribution<double>(-1e6, 1e6)(random_));
      case 2:
        return Below(2) ? "true" : "false";
      case 3:
        return "null";
      case 4:
        return "\"" + Level() + "\"";
      case 5:
        return "1e309";
      case 6:
        return "\"\\u0000\\ud800\\n\"";
      case 7:
        return "3.4028235e+38";
      default:
        return "-0";
    }
  }

  std::string Json(int depth) {
    // Recursion ends at depth 0, and one call in three stops early. Arrays and objects have 0 to 3
    // members.
    if (depth <= 0 || Below(3) == 0) return Scalar();
    std::string text;
    const size_t members = Below(4);
    if (Below(2)) {
      text = "[";
      for (size_t i = 0; i < members; ++i) text += (i ? "," : "") + Json(depth - 1);
      return text + "]";
    }
    // "value" appears twice to make it likelier, and the empty key is included. Members are drawn
    // independently, so an object may repeat a key.
    static const char* keys[] = {"value", "id", "value", "x", ""};
    text = "{";
    for (size_t i = 0; i < members; ++i) {
      text += std::string(i ? "," : "") + "\"" + keys[Below(5)] + "\":" + Json(depth - 1);
    }
    return text + "}";
  }

  // Half of all payloads are ordinary JSON. The rest are random bytes, deep nesting, oversized
  // ids, empty text, or a scalar followed by a NUL and trailing bytes.
  std::string Payload() {
    switch (Below(10)) {
      case 0:
        return Bytes(Below(300));
      case 1: {
        // Nesting up to 100000 deep, built directly as text, because Json() never goes deeper than
        // 4.
        static const size_t depths[] = {9, 100, 1000, 100000};
        const size_t depth = depths[Below(4)];
        const bool objects = Below(2);
        std::string open = objects ? std::string() : std::string(depth, '[');
        if (objects) {
          for (size_t i = 0; i < depth; ++i) open += "{\"value\":";
        }
        return open + "1" + (objects ? std::string(depth, '}') : std::string(depth, ']'));
      }
      case 2: {
        // One case in twenty carries an id of 1 MiB (1 << 20 bytes). The others carry 4000 to 4199
        // bytes.
        const size_t size = Below(20) == 0 ? (1u << 20) : 4000 + Below(200);
        return "{\"value\": 1, \"id\": \"" + std::string(size, 'i') + "\"}";
      }
      case 3:
        return "";
      case 4:
        return Scalar() + std::string(1, '\0') + Bytes(Below(8));
      default:
        return Json(1 + static_cast<int>(Below(4)));
    }
  }

  // The topic, and whether it has the depth of a set topic (so it must be answered).
  std::pair<std::string, bool> Topic() {
    static const char* points[] = {"speed", "run", "level", "nope"};
    switch (Below(8)) {
      case 0:
        return {"plant/" + Level() + "/" + Level() + "/set", true};
      case 1:
        return {"plant/" + Level() + "/set", false};
      case 2:
        return {"plant/press/" + Level() + "/" + Level() + "/set", false};
      case 3:
        return {"plant/" + Level() + "/" + Level() + "/" + Level() + "/" + Level() + "/set", false};
      default:
        return {std::string("plant/press/") + points[Below(4)] + "/set", true};
    }
  }

 private:
  std::mt19937_64 random_;
};

TEST_F(GatewayTest, SeededStormOfSetMessages) {
  const size_t count = FromEnvironment("TAVRO_GATEWAY_FUZZ_MESSAGES", 1500);
  const uint64_t seed = FromEnvironment("TAVRO_GATEWAY_FUZZ_SEED", 1);
  SCOPED_TRACE("seed " + std::to_string(seed));
  StartBroker();
  // A PS306 behind a port the simulator creates at Path("plc0"). The three writable points cover a
  // word, a bit and a float.
  auto plc = StartPlc(sim::Model::kPs306, Path("plc0"));
  GatewayProcess gateway(
      WriteFile("gateway.toml", BrokerSection("plant") + "[[line]]\nname = \"press\"\nport = \"" + Path("plc0") +
                                    "\"\nmodel = \"ps306\"\n"
                                    "[[line.point]]\nname = \"speed\"\noperand = \"MW12\"\n"
                                    "period = 0.2\nwritable = true\n"
                                    "[[line.point]]\nname = \"run\"\noperand = \"M3.4\"\n"
                                    "writable = true\n"
                                    "[[line.point]]\nname = \"level\"\noperand = \"MW10\"\n"
                                    "type = \"float\"\nwritable = true\n"),
      {}, Path("gateway.log"));
  auto read_log = [&] {
    std::ifstream in(Path("gateway.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Waits up to 200 × 100 ms, 20 s, for the line to come up, reading the log file anew each time.
  for (int i = 0; i < 200 && read_log().find("line press: up") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(read_log().find("line press: up"), std::string::npos) << read_log();
  // The two '+' levels match the line and the point, so every answer to any set topic under plant
  // arrives here.
  auto results = Subscriber("plant/+/+/set/result");
  const size_t before = gateway.ResidentBytes();
  MqttClient writer(kHost, broker_->port());
  ASSERT_TRUE(writer.connected()) << writer.error();
  Generator generate(seed);
  size_t answerable = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto [topic, is_set] = generate.Topic();
    const std::string payload = generate.Payload();
    ASSERT_TRUE(writer.Publish(topic, payload)) << "message " << i << ": " << writer.error();
    // Only topics with a set topic's depth count toward the answers expected.
    answerable += is_set;
    // A broker drops what a subscriber is too far behind with (mosquitto:
    // 1000 messages), so the storm waits for the answers to keep up.
    const auto patience = std::chrono::steady_clock::now() + 60s;
    // Keeps at most 200 answers outstanding, waiting up to 60 s for them to catch up before
    // publishing more.
    while (answerable > results->Count() + 200 && std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(2ms);
    }
  }
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (results->Count() < answerable && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  // The broker lines of the log are printed on failure, showing whether a lost broker connection
  // ate answers.
  EXPECT_EQ(results->Count(), answerable) << BrokerLines(read_log());
  for (const Message& message : results->Messages()) {
    const nlohmann::json json = Json(message);
    ASSERT_TRUE(json.is_object() && json.contains("ok")) << message.payload.substr(0, 300);
    // Each answer must stay under 1000 bytes even when the request's id was 1 MiB.
    EXPECT_LT(message.payload.size(), 1000u) << message.payload.substr(0, 300);
  }
  const size_t after = gateway.ResidentBytes();
  ASSERT_GT(after, 0u) << "the gateway is gone";
  // Resident memory may grow by at most 64 MiB (64 << 20) over the storm, plus the slack the
  // fixture allows for sanitizer builds.
  EXPECT_LT(after, before + (64u << 20) + GatewayProcess::kSanitizerSlack) << before << " -> " << after;
  gateway.Signal(SIGTERM);
  const ToolRun run = gateway.Finish(60s);
  const std::string log = read_log();
  EXPECT_EQ(run.exit_code, 0) << log.substr(log.size() > 5000 ? log.size() - 5000 : 0);
  // Finds the longest log line. It must stay under 2500 bytes, although levels reach 2000
  // characters and ids 1 MiB.
  size_t longest_line = 0;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    longest_line = std::max(longest_line, end - at);
  }
  EXPECT_LT(longest_line, 2500u);
}

// Modbus frames: valid ones of every function code, the same mutated (a
// byte, the length, the protocol id, cut short, doubled), and random bytes.
class FrameGenerator {
 public:
  explicit FrameGenerator(uint64_t seed) : random_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  std::string Bytes(size_t length) {
    std::string text(length, '\0');
    for (char& c : text) c = static_cast<char>(Below(256));
    return text;
  }

  // Two bytes, high byte first: 0x1234 gives "\x12\x34".
  std::string Word(size_t value) { return {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)}; }

  std::string Pdu() {
    // Read and write codes mixed with codes to be refused: 0, diagnostics, an exception code
    // (0x83) and 0xff.
    static const uint8_t functions[] = {1, 2, 3, 4, 5, 6, 15, 16, 0, 7, 8, 17, 22, 23, 43, 0x83, 0xff};
    const uint8_t function = functions[Below(sizeof functions)];
    // Three times in four the address is below 40 and the count from 1 to 10, near the mapped
    // points. Otherwise either can be any 16-bit value.
    const size_t address = Below(4) == 0 ? Below(65536) : Below(40);
    const size_t count = Below(4) == 0 ? Below(65536) : 1 + Below(10);
    std::string pdu(1, static_cast<char>(function));
    pdu += Word(address);
    if (function == 15 || function == 16) {
      // The byte count the count implies, for example 10 coils need (10 + 7) / 8 = 2 bytes and 10
      // registers 20. One time in five a random count is declared instead, and at most 250 data
      // bytes are sent.
      const size_t bytes = function == 15 ? (count + 7) / 8 : 2 * count;
      const size_t given = Below(5) == 0 ? Below(256) : bytes;
      return pdu + Word(count) + std::string(1, static_cast<char>(given & 0xff)) + Bytes(std::min<size_t>(given, 250));
    }
    // A coil write uses the value 0xff00 or, half the time, any 16-bit value.
    if (function == 5) return pdu + (Below(2) ? Word(0xff00) : Word(Below(65536)));
    return pdu + Word(count);
  }

  std::string Frame() {
    // Mostly unit 1 or 2. One time in four any unit from 0 to 255.
    const uint8_t unit = static_cast<uint8_t>(Below(4) == 0 ? Below(256) : 1 + Below(2));
    // A well-formed frame with a random transaction id and protocol id 0, mutated by the switch
    // below.
    std::string frame = ModbusFrame(static_cast<uint16_t>(Below(65536)), 0, unit, Pdu());
    switch (Below(8)) {
      case 0:
        // Overwrites one random byte, which may leave the frame unchanged.
        frame[Below(frame.size())] = static_cast<char>(Below(256));
        break;
      case 1:
        // Bytes 4 and 5 of the Modbus TCP header are the length field, here usually below 300 and
        // sometimes any 16-bit value.
        frame.replace(4, 2, Word(Below(4) == 0 ? Below(65536) : Below(300)));
        break;
      case 2:
        // Bytes 2 and 3 are the protocol id, set to anything but 0.
        frame.replace(2, 2, Word(1 + Below(65535)));
        break;
      case 3:
        // Cuts the frame short, possibly to nothing.
        frame.resize(Below(frame.size()));
        break;
      case 4:
        // Sends the frame twice in one write, so two requests share a segment.
        frame += frame;
        break;
      case 5:
        return Bytes(Below(300));
      default:
        break;
    }
    return frame;
  }

 private:
  std::mt19937_64 random_;
};

TEST_F(GatewayTest, SeededStormOfModbusFrames) {
  const size_t count = FromEnvironment("TAVRO_GATEWAY_FUZZ_FRAMES", 3000);
  const uint64_t seed = FromEnvironment("TAVRO_GATEWAY_FUZZ_SEED", 1);
  SCOPED_TRACE("seed " + std::to_string(seed));
  StartBroker();
  auto plc = StartPlc(sim::Model::kPs306, Path("plc0"));
  std::string error;
  // 4711 is 0x1267, the two data bytes in fixed_answer.
  ASSERT_TRUE(plc->SetOperand("MW40=4711", &error)) << error;
  PortHold hold;
  GatewayProcess gateway(WriteFile("gateway.toml", BrokerSection("plant") +
                                                       "[modbus]\nlisten = \"127.0.0.1:" + std::to_string(hold.port()) +
                                                       "\"\nwrites = true\nmax_connections = 64\n"
                                                       "[[line]]\nname = \"press\"\nport = \"" +
                                                       Path("plc0") +
                                                       "\"\nmodel = \"ps306\"\nmodbus_unit = 1\n"
                                                       "[[line.point]]\nname = \"speed\"\noperand = \"MW12\"\n"
                                                       "writable = true\nmodbus_register = 0\n"
                                                       "[[line.point]]\nname = \"run\"\noperand = \"M3.4\"\n"
                                                       "writable = true\nmodbus_coil = 0\n"
                                                       "[[line.point]]\nname = \"level\"\noperand = \"MW10\"\n"
                                                       "type = \"float\"\nwritable = true\nmodbus_register = 1\n"
                                                       "[[line.point]]\nname = \"fixed\"\noperand = \"MW40\"\n"
                                                       "modbus_register = 9\n"),
                         {}, Path("gateway.log"));
  auto read_log = [&] {
    std::ifstream in(Path("gateway.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (int i = 0; i < 200 && read_log().find("line press: up") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(read_log().find("line press: up"), std::string::npos) << read_log();
  // The line is up, so Release is called and hold.port(), already written into the configuration,
  // takes Modbus connections from here on.
  hold.Release();
  // Function 3 reads one register at address 9, the read-only point "fixed" on MW40, from unit 1.
  const std::string read_fixed = ModbusFrame(1, 0, 1, std::string("\x03\x00\x09\x00\x01", 5));
  const std::string fixed_answer = ModbusFrame(1, 0, 1, std::string("\x03\x02\x12\x67", 4));
  // One connection kept for the whole run. It only sends valid reads, so it must never be closed
  // by the storm on the other connections.
  RawModbusClient steady(hold.port());
  ASSERT_TRUE(steady.connected());
  ASSERT_TRUE(steady.Send(read_fixed));
  ASSERT_EQ(steady.Receive(fixed_answer.size()), fixed_answer) << read_log();
  const size_t before = gateway.ResidentBytes();

  FrameGenerator generate(seed);
  std::vector<std::unique_ptr<RawModbusClient>> clients;
  for (size_t i = 0; i < count; ++i) {
    // Keeps at least 8 clients open. Once there are 8, one frame in ten first replaces a random
    // client with a new one.
    if (clients.size() < 8 || generate.Below(10) == 0) {
      if (clients.size() >= 8) clients.erase(clients.begin() + static_cast<ptrdiff_t>(generate.Below(clients.size())));
      clients.push_back(std::make_unique<RawModbusClient>(hold.port()));
    }
    const size_t pick = generate.Below(clients.size());
    RawModbusClient& client = *clients[pick];
    // A client whose send or drain fails is taken as closed by the gateway and dropped.
    if (!client.SendNow(generate.Frame()) || !client.Drain()) {
      clients.erase(clients.begin() + static_cast<ptrdiff_t>(pick));
    }
    // Every 100 frames the steady connection must still get the exact answer.
    if (i % 100 == 99) {
      ASSERT_TRUE(steady.Send(read_fixed)) << "frame " << i;
      ASSERT_EQ(steady.Receive(fixed_answer.size()), fixed_answer) << "frame " << i << "\n" << read_log();
    }
  }
  clients.clear();
  ASSERT_TRUE(steady.Send(read_fixed));
  EXPECT_EQ(steady.Receive(fixed_answer.size()), fixed_answer);
  // Writes go on too: the answer comes once the PLC took the value.
  const std::string write_speed = ModbusFrame(2, 0, 1, std::string("\x06\x00\x00\x30\x39", 5));
  ASSERT_TRUE(steady.Send(write_speed));
  // A successful single-register write is answered with an echo of the request.
  EXPECT_EQ(steady.Receive(write_speed.size()), write_speed) << read_log();
  EXPECT_EQ(plc->Operand("MW12"), 12345);
  const size_t after = gateway.ResidentBytes();
  ASSERT_GT(after, 0u) << "the gateway is gone";
  EXPECT_LT(after, before + (64u << 20) + GatewayProcess::kSanitizerSlack) << before << " -> " << after;
  gateway.Signal(SIGTERM);
  const ToolRun run = gateway.Finish(60s);
  const std::string log = read_log();
  EXPECT_EQ(run.exit_code, 0) << log.substr(log.size() > 5000 ? log.size() - 5000 : 0);
  // The storm reached the server: malformed frames closed their connection, told once.
  EXPECT_EQ(Occurrences(log, "modbus: closed a connection from 127.0.0.1: "), 1u) << log.substr(0, 5000);
}

}  // namespace
}  // namespace tavro::test
