// tavro-gateway --check: a sound configuration passes; each kind of error is
// reported with the file, the line and the key, and nothing runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <vector>

#include "testsupport/tool_run.h"
#include "testsupport/gateway/certificates.h"

namespace tavro::test {
namespace {

const std::string kBroker = "[broker]\nhost = \"127.0.0.1\"\nport = 1883\nprefix = \"plant/hall1\"\n\n";
const std::string kLine =
    "[[line]]\nname = \"press\"\nport = \"/dev/ttyUSB0\"\nmodel = \"ps32\"\n\n"
    "  [[line.point]]\n  name = \"speed\"\n  operand = \"MW12\"\n";

std::string BrokerWithPrefix(const std::string& prefix) {
  return "[broker]\nhost = \"127.0.0.1\"\nport = 1883\nprefix = \"" + prefix + "\"\n\n";
}

// kLine on a PS306 with a 32-bit point at `operand`.
std::string Ps306Pair(const std::string& operand, const std::string& writable) {
  // Both replacements hit the first occurrence. "ps32" and "MW12" each appear once in kLine, and
  // the lengths 4 and 4 match those literals.
  std::string line = kLine;
  line.replace(line.find("ps32"), 4, "ps306");
  line.replace(line.find("MW12"), 4, operand);
  return line + "  type = \"uint32\"\n  writable = " + writable + "\n";
}

ToolRun Check(const std::string& path) {
  // Each check is a separate run of the gateway binary with --check, limited to 60 seconds. The
  // returned ToolRun holds the exit code, stdout and stderr that the tests compare.
  return RunTool(TAVRO_GATEWAY_PATH, {"--check", path}, std::chrono::seconds(60));
}

// kLine with its port at `port`.
std::string LineOn(const std::string& name, const std::string& port) {
  // Replaces the first "press", which is the line's name, and the port literal, 5 and 12
  // characters long. The port may be any path, so a test can point it at a file it has made.
  std::string line = kLine;
  line.replace(line.find("press"), 5, name);
  line.replace(line.find("/dev/ttyUSB0"), 12, port);
  return line;
}

TEST(GatewayConfig, SoundConfigurationPasses) {
  // Each test writes its configuration into a fresh temporary folder, so relative file names and
  // port files do not leak between tests.
  TempFolder folder;
  const std::string path = folder.path() + "/gateway.toml";
  // The file is written next to the configuration and named by its relative name "gw.pass", so
  // this test passes only if password_file is looked up relative to the configuration's folder.
  std::ofstream(folder.path() + "/gw.pass") << "secret\n";
  // Ports that exist, so that nothing is warned of.
  std::ofstream(folder.path() + "/ttyUSB0");
  // Empty regular files stand in for the two serial ports. Because the paths exist, --check warns
  // of nothing and stderr must stay empty.
  std::ofstream(folder.path() + "/ttyUSB1");
  // The broker section gives no port, while the expected summary below says 1883, so 1883 is the
  // default the check reports.
  std::ofstream(path)
      << "[broker]\nhost = \"broker.plant\"\nuser = \"gw\"\npassword_file = \"gw.pass\"\nqos = 2\n"
         "prefix = \"plant/hall1\"\nkeepalive = 20\n\n[gateway]\nheartbeat = 30\nstatus_interval = 5\n\n" +
             LineOn("press", folder.path() + "/ttyUSB0") +
             "  period = 0.5\n  deadband = 3\n  writable = true\n\n"
             "  [[line.point]]\n  name = \"total\"\n  operand = \"MW20\"\n  type = \"uint32\"\n"
             "  word_order = \"high-first\"\n\n"
             "[[line]]\nname = \"oven\"\nport = \"" +
             folder.path() +
             "/ttyUSB1\"\nmodel = \"ps316\"\nbaud = 19200\n"
             "parity = \"even\"\nstop_bits = 1\ntimeout_ms = 250\n\n"
             "  [[line.point]]\n  name = \"level\"\n  operand = \"MW10\"\n  type = \"float\"\n"
             "  [[line.point]]\n  name = \"door\"\n  operand = \"I0.3\"\n";
  const ToolRun run = Check(path);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The summary counts both lines and all four points: speed and total on press, level and door on
  // oven.
  EXPECT_EQ(run.out, path + ": sound: 2 lines, 4 points, broker broker.plant:1883, prefix plant/hall1\n");
  EXPECT_EQ(run.err, "");
}

// One configuration that --check must refuse, with the line number and key the error must name and
// a substring of its message. An empty message matches any error.
struct BadCase {
  const char* what;
  std::string text;
  int line;  // where the error is
  std::string key;
  std::string message;  // a part of the message
};

// Missing keys are expected on the line of the table that lacks them: "no broker" on 1, "line
// without name" on 6 (its [[line]]), and "point without operand" on 14 (its [[line.point]]). Bad
// values are expected on the line of the key itself. "line named twice" expects 16: kBroker's 5
// lines, kLine's 8 and a blank line put the second [[line]] on 15 and its name on 16.
TEST(GatewayConfig, EachErrorNamesFileLineAndKey) {
  const std::vector<BadCase> cases = {
      {"syntax", kBroker + "[[line]\nname = \"x\"\n", 6, "syntax", ""},
      {"no broker", kLine, 1, "broker", "missing"},
      {"unknown key", "[broker]\nhost = \"h\"\nhots = \"x\"\n\n" + kLine, 3, "broker.hots", "unknown key"},
      {"port out of range", "[broker]\nhost = \"h\"\nport = 70000\n" + kLine, 3, "broker.port", "out of range"},
      {"port as text", "[broker]\nhost = \"h\"\nport = \"1883\"\n" + kLine, 3, "broker.port", "whole number"},
      {"unknown protocol", "[broker]\nhost = \"h\"\nprotocol = \"4\"\n" + kLine, 3, "broker.protocol",
       "unknown MQTT protocol"},
      {"qos 3", "[broker]\nhost = \"h\"\nqos = 3\n" + kLine, 3, "broker.qos", "out of range"},
      {"wildcard in prefix", "[broker]\nhost = \"h\"\nprefix = \"plant/+\"\n" + kLine, 3, "broker.prefix",
       "no topic prefix"},
      {"missing password file", "[broker]\nhost = \"h\"\nuser = \"u\"\npassword_file = \"nope.pass\"\n" + kLine, 4,
       "broker.password_file", "cannot read"},
      {"password and password file",
       "[broker]\nhost = \"h\"\nuser = \"u\"\npassword = \"p\"\npassword_file = \"p.pass\"\n" + kLine, 5,
       "broker.password_file", "either"},
      {"missing CA file", "[broker]\nhost = \"h\"\n[broker.tls]\nca_file = \"ca.crt\"\n" + kLine, 4,
       "broker.tls.ca_file", "cannot read"},
      {"certificate without key",
       "[broker]\nhost = \"h\"\n[broker.tls]\nca_file = \"p.pass\"\ncert_file = \"p.pass\"\n" + kLine, 3, "broker.tls",
       "both cert_file and key_file"},
      {"heartbeat 0", kBroker + "[gateway]\nheartbeat = 0\n" + kLine, 7, "gateway.heartbeat", "out of range"},
      {"no lines", kBroker, 1, "line", "at least one"},
      {"line without name",
       kBroker + "[[line]]\nport = \"/dev/ttyS0\"\nmodel = \"ps32\"\n[[line.point]]\nname = \"a\"\noperand = \"MW1\"\n",
       6, "line.name", "missing"},
      {"line name with a slash",
       kBroker + "[[line]]\nname = \"a/b\"\nport = \"/dev/ttyS0\"\nmodel = \"ps32\"\n[[line.point]]\nname = "
                 "\"a\"\noperand = \"MW1\"\n",
       7, "line.name", "no line name"},
      {"line without port",
       kBroker + "[[line]]\nname = \"a\"\nmodel = \"ps32\"\n[[line.point]]\nname = \"a\"\noperand = \"MW1\"\n", 6,
       "line.port", "missing"},
      {"unknown model",
       kBroker + "[[line]]\nname = \"a\"\nport = \"/dev/ttyS0\"\nmodel = \"ps4\"\n[[line.point]]\nname = "
                 "\"a\"\noperand = \"MW1\"\n",
       9, "line.model", "unknown PLC model"},
      {"unknown parity",
       kBroker + kLine.substr(0, kLine.find("\n\n")) + "\nparity = \"odd-ish\"\n" + kLine.substr(kLine.find("\n\n")),
       10, "line.parity", "unknown parity"},
      {"stop bits 3",
       kBroker + kLine.substr(0, kLine.find("\n\n")) + "\nstop_bits = 3\n" + kLine.substr(kLine.find("\n\n")), 10,
       "line.stop_bits", "out of range"},
      {"time-out 5 ms",
       kBroker + kLine.substr(0, kLine.find("\n\n")) + "\ntimeout_ms = 5\n" + kLine.substr(kLine.find("\n\n")), 10,
       "line.timeout_ms", "out of range"},
      {"line without points", kBroker + "[[line]]\nname = \"a\"\nport = \"/dev/ttyS0\"\nmodel = \"ps32\"\n", 6,
       "line.point", "at least one"},
      {"point without operand", kBroker + kLine + "  [[line.point]]\n  name = \"b\"\n", 14, "line.point.operand",
       "missing"},
      {"operand the driver refuses", kBroker + kLine + "  [[line.point]]\n  name = \"b\"\n  operand = \"MW99999\"\n",
       16, "line.point.operand", "MW99999"},
      {"unknown type", kBroker + kLine + "  type = \"uint61\"\n", 14, "line.point.type", "unknown type \"uint61\""},
      {"type that does not fit the operand", kBroker + kLine + "  type = \"bit\"\n", 13, "line.point.operand", "MW12"},
      {"word order", kBroker + kLine + "  type = \"int32\"\n  word_order = \"middle\"\n", 15, "line.point.word_order",
       "low-first"},
      {"negative deadband", kBroker + kLine + "  deadband = -1\n", 14, "line.point.deadband", "out of range"},
      {"writable as text", kBroker + kLine + "  writable = \"yes\"\n", 14, "line.point.writable", "true or false"},
      {"point named status", kBroker + kLine + "  [[line.point]]\n  name = \"status\"\n  operand = \"MW1\"\n", 15,
       "line.point.name", "status"},
      {"point named twice", kBroker + kLine + "  [[line.point]]\n  name = \"speed\"\n  operand = \"MW1\"\n", 15,
       "line.point.name", "named twice"},
      {"line named twice",
       kBroker + kLine + "\n" + kLine.substr(0, kLine.find("ttyUSB0")) + "ttyUSB1" +
           kLine.substr(kLine.find("ttyUSB0") + 7),
       16, "line.name", "named twice"},
      {"prefix in the broker's own $ topics", BrokerWithPrefix("$SYS/x") + kLine, 4, "broker.prefix",
       "belong to the broker"},
      {"prefix with a tab", BrokerWithPrefix("plant\\tx") + kLine, 4, "broker.prefix", "control character \\x09"},
      {"prefix with \\u0001", BrokerWithPrefix("plant/\\u0001") + kLine, 4, "broker.prefix", "control character \\x01"},
      {"prefix with DEL", BrokerWithPrefix("plant\\u007f") + kLine, 4, "broker.prefix", "control character \\x7f"},
      {"client id with a newline", "[broker]\nhost = \"h\"\nclient_id = \"gw\\n1\"\n" + kLine, 3, "broker.client_id",
       "control character \\x0a"},
      {"writable 32-bit point across the memory gap", kBroker + Ps306Pair("MW124", "true"), 15, "line.point.writable",
       "memory gap"},
      {"port used twice",
       kBroker + kLine + "\n" + kLine.substr(0, kLine.find("press")) + "oven" + kLine.substr(kLine.find("press") + 5),
       17, "line.port", "already used by line \"press\""},
  };
  TempFolder folder;
  // The cases "password and password file" and "certificate without key" name p.pass. Its
  // existence means those cases are refused for the combination they test and not for an
  // unreadable file.
  std::ofstream(folder.path() + "/p.pass") << "p\n";
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder.path() + "/gateway.toml";
    // All cases rewrite the same file, so each run sees only its own text.
    std::ofstream(path) << c.text;
    const ToolRun run = Check(path);
    // A refused configuration exits with 2 and prints nothing on stdout, not even the summary
    // line.
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(run.out, "");
    // The expected prefix is program name, path and line, for example "tavro-gateway:
    // /tmp/…/gateway.toml:3:" for "qos 3".
    const std::string place = "tavro-gateway: " + path + ":" + std::to_string(c.line) + ":";
    EXPECT_NE(run.err.find(place), std::string::npos) << "expected " << place << " in:\n" << run.err << "\n" << c.text;
    // Colon and space on both sides keep "broker.port" from matching inside a longer key such as
    // "line.port" or "broker.portx".
    EXPECT_NE(run.err.find(": " + c.key + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// The same pair that is refused writable may be read; any other pair may be written.
TEST(GatewayConfig, PairsAcrossTheGapAreReadOnly) {
  // Runs Ps306Pair twice, flipping the outcome of the gap case, so the gap error proves to depend
  // on writable and on MW124 and not on the 32-bit type.
  TempFolder folder;
  const std::string path = folder.path() + "/gateway.toml";
  // MW124 read-only and MW122 writable must both pass. Only the pair that is both writable and at
  // MW124 is refused in EachErrorNamesFileLineAndKey.
  for (const auto& [operand, writable] : {std::pair<std::string, std::string>{"MW124", "false"}, {"MW122", "true"}}) {
    SCOPED_TRACE(operand + " writable " + writable);
    std::ofstream(path) << kBroker + Ps306Pair(operand, writable);
    const ToolRun run = Check(path);
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
}

// --check --print: what the gateway will do, line by line, before it runs.
TEST(GatewayConfig, PrintListsTopicsAndPlannedReads) {
  TempFolder folder;
  const std::string path = folder.path() + "/gateway.toml";
  const std::string port = folder.path() + "/ttyUSB0";
  // Creates the port so that no missing-port warning appears and stderr stays empty as checked
  // below.
  std::ofstream{port};
  // "writable = true" right after kLine still belongs to the point "speed". "count" and "run" come
  // after it as two more points.
  std::ofstream(path) << kBroker + LineOn("press", port) +
                             "  writable = true\n"
                             "  [[line.point]]\n  name = \"count\"\n  operand = \"MW14\"\n  type = \"uint32\"\n"
                             "  [[line.point]]\n  name = \"run\"\n  operand = \"M3.4\"\n  period = 0.25\n";
  // --print only adds output. The same summary line leads, then one block per line.
  const ToolRun run = RunTool(TAVRO_GATEWAY_PATH, {"--check", "--print", path}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The defaults show here: 9600 8N2, a 1000 ms time-out and a period of 1 s where none is given.
  // Points with the same period share one read group. speed and count, both every 1 s, are read
  // together as the single operand "MB12.8", while run forms its own 0.25 s group, printed first.
  EXPECT_EQ(run.out, path + ": sound: 1 lines, 3 points, broker 127.0.0.1:1883, prefix plant/hall1\n" +
                         "line press: " + port + ", PS32, 9600 8N2, time-out 1000 ms\n" +
                         "  plant/hall1/press/speed  MW12 uint16, every 1 s, writable\n"
                         "  plant/hall1/press/count  MW14 uint32, every 1 s, read-only\n"
                         "  plant/hall1/press/run  M3.4 bit, every 0.25 s, read-only\n"
                         "  reads every 0.25 s: M3.4\n"
                         "  reads every 1 s: MB12.8\n");
  EXPECT_EQ(run.err, "");
}

// The ports as this machine has them: a missing one may yet appear (a USB
// adapter), a folder is no port, and one device under two names would have
// two lines fight over it.
TEST(GatewayConfig, PortsAreLookedAtOnThisMachine) {
  TempFolder folder;
  const std::string device = folder.path() + "/ttyS0";
  // The empty file is the "device". The symlink below gives it a second name.
  std::ofstream{device};
  ASSERT_EQ(symlink(device.c_str(), (folder.path() + "/plc").c_str()), 0);
  struct Case {
    const char* what;
    std::string lines;
    int exit_code;
    std::string message;  // a part of stderr
  };
  const std::vector<Case> cases = {
      {"missing", LineOn("press", folder.path() + "/ttyUSB7"), 0,
       "warning: " + folder.path() + "/gateway.toml:8:8: line.port: port " + folder.path() +
           "/ttyUSB7 does not exist: the line stays down until it appears"},
      {"a folder", LineOn("press", folder.path()), 2, "line.port: port " + folder.path() + " is a directory"},
      {"one device, two names", LineOn("press", device) + "\n" + LineOn("oven", folder.path() + "/plc"), 2,
       "line.port: port " + folder.path() + "/plc is the device of line \"press\" under another name"},
  };
  // Each case rewrites the configuration and expects its exit code and a substring of stderr. A
  // warning counts as passing, so it is matched in stderr with exit code 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder.path() + "/gateway.toml";
    std::ofstream(path) << kBroker + c.lines;
    const ToolRun run = Check(path);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(GatewayConfig, EveryErrorIsReportedAtOnce) {
  TempFolder folder;
  const std::string path = folder.path() + "/gateway.toml";
  std::ofstream(path) << "[broker]\nhost = \"h\"\nqos = 5\n\n" + kLine + "  type = \"word\"\n  period = -2\n";
  const ToolRun run = Check(path);
  EXPECT_EQ(run.exit_code, 2);
  // All three errors must appear in one run's stderr, so the check may not stop at the first one.
  for (const char* part : {":3:", "broker.qos", ":13:", "line.point.type", ":14:", "line.point.period"}) {
    EXPECT_NE(run.err.find(part), std::string::npos) << part << " in:\n" << run.err;
  }
}

// A line serving unit 1 over Modbus, with `points` after its first point.
std::string ModbusLine(const std::string& name, const std::string& port, const std::string& points,
                       const std::string& unit = "1") {
  return "[[line]]\nname = \"" + name + "\"\nport = \"" + port + "\"\nmodel = \"ps32\"\nmodbus_unit = " + unit +
         "\n\n  [[line.point]]\n  name = \"speed\"\n  operand = \"MW12\"\n  modbus_register = 5\n" + points;
}

std::string Point(const std::string& name, const std::string& operand, const std::string& more) {
  // The point's table header and keys, indented like kLine's; `more` must end in a newline.
  return "  [[line.point]]\n  name = \"" + name + "\"\n  operand = \"" + operand + "\"\n" + more;
}

TEST(GatewayConfig, ModbusMapErrorsNameTheirKey) {
  // A sound [modbus] section, put in front of every entry of `cases`, so that only the line or
  // point keys under test are wrong.
  const std::string modbus = "[modbus]\nlisten = \"127.0.0.1:1502\"\n\n";
  struct Case {
    const char* what;
    std::string text;
    std::string key;
    std::string message;
  };
  // The int32 "count" at register 4 takes registers 4 and 5, so it collides with "speed" at 5. At
  // 65535 it would need register 65536, past the last one. Units run from 1 to 247, so 0 and 248
  // are both out of range.
  const std::vector<Case> cases = {
      {"overlapping registers",
       ModbusLine("press", "/dev/ttyS0", Point("count", "MW20", "  type = \"int32\"\n  modbus_register = 4\n")),
       "line.point.modbus_register", "register 5 of point \"count\" is already point \"speed\""},
      {"overlapping coils",
       ModbusLine("press", "/dev/ttyS0",
                  Point("a", "M3.4", "  modbus_coil = 3\n") + Point("b", "M3.5", "  modbus_coil = 3\n")),
       "line.point.modbus_coil", "coil 3 is already point \"a\""},
      {"unit used twice", ModbusLine("press", "/dev/ttyS0", "") + "\n" + ModbusLine("oven", "/dev/ttyS1", ""),
       "line.modbus_unit", "unit 1 is already line \"press\""},
      {"32-bit point without its second register",
       ModbusLine("press", "/dev/ttyS0", Point("count", "MW20", "  type = \"int32\"\n  modbus_register = 65535\n")),
       "line.point.modbus_register", "the last register is 65535"},
      {"coil on a word", ModbusLine("press", "/dev/ttyS0", Point("w", "MW20", "  modbus_coil = 1\n")),
       "line.point.modbus_coil", "coils are for bit points"},
      {"register on a bit", ModbusLine("press", "/dev/ttyS0", Point("b", "M3.4", "  modbus_register = 1\n")),
       "line.point.modbus_register", "bits are served as coils"},
      {"unit 0", ModbusLine("press", "/dev/ttyS0", "", "0"), "line.modbus_unit", "out of range (1 to 247)"},
      {"unit 248", ModbusLine("press", "/dev/ttyS0", "", "248"), "line.modbus_unit", "out of range (1 to 247)"},
      {"point served without a unit",
       kLine + "  [[line.point]]\n  name = \"b\"\n  operand = \"MW13\"\n  modbus_register = 1\n", "line.modbus_unit",
       "needs its unit id"},
  };
  // Here the [modbus] section itself is wrong, and it is followed by a sound line that has a unit
  // and one mapped register.
  const std::vector<Case> sections = {
      {"listen on a name", "[modbus]\nlisten = \"localhost:1502\"\n\n", "modbus.listen", "no address to listen on"},
      {"listen on port 0", "[modbus]\nlisten = \"127.0.0.1:0\"\n\n", "modbus.listen", "no address to listen on"},
      {"allow with a prefix too long", "[modbus]\nallow = [\"10.0.0.0/33\"]\n\n", "modbus.allow", "no network"},
      {"allow as text", "[modbus]\nallow = \"10.0.0.0/8\"\n\n", "modbus.allow", "must be a list"},
      {"no connections", "[modbus]\nmax_connections = 0\n\n", "modbus.max_connections", "out of range"},
      {"idle time-out 0", "[modbus]\nidle_timeout = 0\n\n", "modbus.idle_timeout", "out of range"},
      {"unknown key", "[modbus]\nport = 502\n\n", "modbus.port", "unknown key"},
  };
  TempFolder folder;
  const std::string path = folder.path() + "/gateway.toml";
  // Unlike BadCase, these cases check no line number, only the key and the message.
  auto expect_refused = [&](const Case& c, const std::string& text) {
    SCOPED_TRACE(c.what);
    std::ofstream(path) << text;
    const ToolRun run = Check(path);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find(": " + c.key + ": "), std::string::npos) << run.err << "\n" << text;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  };
  for (const Case& c : cases) expect_refused(c, kBroker + modbus + c.text);
  for (const Case& c : sections) expect_refused(c, kBroker + c.text + ModbusLine("press", "/dev/ttyS0", ""));
}

TEST(GatewayConfig, CheckPrintShowsTheModbusMapPerUnit) {
  TempFolder folder;
  const std::string path = folder.path() + "/gateway.toml";
  // Press, unit 1: speed at register 5, a writable int32 "count" at 6 (high word first), a
  // writable coil 0 "run", and "quiet" with no Modbus key. Oven, unit 2: a float at register 0.
  // The [modbus] section allows writes.
  std::ofstream(path) << kBroker + "[modbus]\nlisten = \"[::1]:1502\"\nwrites = true\n\n" +
                             ModbusLine("press", "/dev/ttyS0",
                                        Point("count", "MW20",
                                              "  type = \"int32\"\n  word_order = \"high-first\"\n  writable = "
                                              "true\n  modbus_register = 6\n") +
                                            Point("run", "M3.4", "  modbus_coil = 0\n  writable = true\n") +
                                            Point("quiet", "MW30", "")) +
                             "\n" +
                             ModbusLine("oven", "/dev/ttyS1",
                                        Point("level", "MW10", "  type = \"float\"\n  modbus_register = 0\n"), "2");
  const ToolRun run = RunTool(TAVRO_GATEWAY_PATH, {"--check", "--print", path}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The point count is 6, quiet included, although quiet gets no Modbus address.
  const std::string head = path +
                           ": sound: 2 lines, 6 points, broker 127.0.0.1:1883, prefix plant/hall1\n"
                           "modbus: listening on [::1]:1502\n";
  // Only the start of the output is compared exactly. The per-line blocks in between are checked
  // loosely and the map is checked at the end.
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  // Each line with its points and reads, then the map.
  EXPECT_NE(run.out.find("line oven: /dev/ttyS1, PS32"), std::string::npos) << run.out;
  // quiet is absent, and each unit lists its registers in address order: oven's 0-1 before its 5,
  // the speed point that ModbusLine always adds. level gives no word_order and is printed as low
  // word first. Only points marked writable are read-write.
  const std::string map =
      "unit 1 (line press)\n"
      "  register 5  speed  MW12  uint16  read-only\n"
      "  register 6-7 (high word first)  count  MW20  int32  read-write\n"
      "  coil 0  run  M3.4  bit  read-write\n"
      "unit 2 (line oven)\n"
      "  register 0-1 (low word first)  level  MW10  float  read-only\n"
      "  register 5  speed  MW12  uint16  read-only\n";
  ASSERT_GE(run.out.size(), map.size());
  // The map is compared as the exact tail of stdout, so nothing may be printed after it.
  EXPECT_EQ(run.out.substr(run.out.size() - map.size()), map) << run.out;
}

TEST(GatewayConfig, HttpSection) {
  TempFolder folder;
  const testing::Certificates certificates = testing::MakeCertificates(folder.path() + "/certs");
  // A second, unrelated set of certificates supplies a key that belongs to none of the first set's
  // certificates.
  const testing::Certificates other = testing::MakeCertificates(folder.path() + "/other");
  std::ofstream(folder.path() + "/http.pass") << "secret\n";
  // Builds an [http.tls] table from two paths, so a case can pair any certificate file with any
  // key file.
  auto tls = [](const std::string& cert, const std::string& key) {
    return "[http.tls]\ncert_file = \"" + cert + "\"\nkey_file = \"" + key + "\"\n";
  };
  const std::string path = folder.path() + "/gateway.toml";
  // Sound: plain, IPv6 with a password file, HTTPS.
  const std::vector<std::pair<std::string, std::string>> sound = {
      {"listen = \"127.0.0.1:8080\"\n", "http: serving on http://127.0.0.1:8080/\n"},
      {"listen = \"[::1]:80\"\nuser = \"viewer\"\npassword_file = \"http.pass\"\n",
       "http: serving on http://[::1]:80/ (basic authentication)\n"},
      {"listen = \"0.0.0.0:8443\"\n" + tls(certificates.server_cert, certificates.server_key),
       "http: serving on https://0.0.0.0:8443/\n"},
  };
  for (const auto& [http, told] : sound) {
    SCOPED_TRACE(http);
    std::ofstream(path) << kBroker + "[http]\n" + http + "\n" + kLine;
    const ToolRun run = Check(path);
    // A build without the HTTP output refuses every [http] section, so the whole test is skipped,
    // not failed.
    if (run.err.find("built without its HTTP output") != std::string::npos) {
      GTEST_SKIP() << "tavro-gateway was built without cpp-httplib (Debian: libcpp-httplib-dev)";
    }
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, path + ": sound: 1 lines, 1 points, broker 127.0.0.1:1883, prefix plant/hall1\n" + told);
  }
  // Missing or unpaired settings are expected on the line of the table: "no listen" and "password
  // without user" on 6, "certificate without key" on 8, its [http.tls]. Bad values are expected on
  // their own key's line, such as the user on 8.
  const std::vector<BadCase> cases = {
      {"no listen", "user = \"a\"\npassword = \"b\"\n", 6, "http.listen", "missing"},
      {"no port", "listen = \"127.0.0.1\"\n", 7, "http.listen", "no address:port"},
      {"port 0", "listen = \"127.0.0.1:0\"\n", 7, "http.listen", "no address:port"},
      {"port too high", "listen = \"127.0.0.1:65536\"\n", 7, "http.listen", "no address:port"},
      {"a host name", "listen = \"localhost:8080\"\n", 7, "http.listen", "no address:port"},
      {"IPv6 without brackets", "listen = \"::1:8080\"\n", 7, "http.listen", "no address:port"},
      {"unknown key", "listen = \"127.0.0.1:8080\"\nport = 80\n", 8, "http.port", "unknown key"},
      {"user without password", "listen = \"127.0.0.1:8080\"\nuser = \"viewer\"\n", 8, "http.user", "needs a password"},
      {"password without user", "listen = \"127.0.0.1:8080\"\npassword = \"p\"\n", 6, "http.user", "needs a user name"},
      {"colon in the user", "listen = \"127.0.0.1:8080\"\nuser = \"a:b\"\npassword = \"p\"\n", 8, "http.user", "colon"},
      {"missing password file", "listen = \"127.0.0.1:8080\"\nuser = \"u\"\npassword_file = \"nope\"\n", 9,
       "http.password_file", "cannot read"},
      {"certificate without key",
       "listen = \"127.0.0.1:8080\"\n[http.tls]\ncert_file = \"" + certificates.server_cert + "\"\n", 8, "http.tls",
       "both cert_file and key_file"},
      {"a key that is not the certificate's",
       "listen = \"127.0.0.1:8080\"\n" + tls(certificates.server_cert, other.server_key), 9, "http.tls",
       "is not the one of the certificate"},
      {"a key for a certificate",
       "listen = \"127.0.0.1:8080\"\n" + tls(certificates.server_key, certificates.server_key), 9, "http.tls",
       "cannot use the certificate"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path) << kBroker + "[http]\n" + c.text + "\n" + kLine;
    const ToolRun run = Check(path);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    const std::string place = "tavro-gateway: " + path + ":" + std::to_string(c.line) + ":";
    EXPECT_NE(run.err.find(place), std::string::npos) << "expected " << place << " in:\n" << run.err;
    EXPECT_NE(run.err.find(": " + c.key + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(GatewayConfig, VersionWithoutAConfiguration) {
  const ToolRun run = RunTool(TAVRO_GATEWAY_PATH, {"--version"}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // rfind with position 0 only matches at the start, so this asserts that stdout begins with
  // "tavro-gateway 1.". The binary is run without any configuration argument.
  EXPECT_EQ(run.out.rfind("tavro-gateway 1.", 0), 0u) << run.out;
}

TEST(GatewayConfig, UnknownLogLevelIsRefused) {
  // The configuration path does not exist either, yet the error must name --log-level, so the
  // option is judged on its own and has no file to hide behind.
  const ToolRun run =
      RunTool(TAVRO_GATEWAY_PATH, {"--log-level", "verbose", "/nonexistent/gateway.toml"}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("--log-level"), std::string::npos) << run.err;
}

TEST(GatewayConfig, MissingFileIsNamed) {
  const ToolRun run = Check("/nonexistent/gateway.toml");
  EXPECT_EQ(run.exit_code, 2);
  // The message must carry the path given on the command line.
  EXPECT_NE(run.err.find("/nonexistent/gateway.toml: cannot read the configuration"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tavro::test
