#include "capture/tshark.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/tool_run.h"

namespace tavro::test {
namespace {

// tshark runs with an empty home of its own, so that no dissector or
// preference of the machine's user takes part.
ToolRun Tshark(const std::vector<std::string>& args) {
  static const TempFolder home;
  std::vector<std::string> command = {"-u", "WIRESHARK_CONFIG_DIR", "-u", "WIRESHARK_PLUGIN_DIR",
                                      "HOME=" + home.path(), "tshark"};
  command.insert(command.end(), args.begin(), args.end());
  return RunTool("/usr/bin/env", command, std::chrono::seconds(120));
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

}  // namespace

std::string DissectedFrame::operator[](const std::string& name) const {
  const auto found = fields.find(name);
  return found == fields.end() ? "" : found->second;
}

std::string TsharkUnavailable() {
  const ToolRun run = Tshark({"-G", "protocols", "-X", std::string("lua_script:") + TAVRO_SUCOMA_LUA});
  if (run.exit_code == 127) return "tshark is not installed (Debian package tshark)";
  if (run.out.find("\tsucoma\n") != std::string::npos) return "";
  // Wireshark refuses personal Lua scripts to root when its init.lua says so.
  return "tshark does not load Lua scripts here (as root, Wireshark's init.lua may forbid them): " +
         run.err.substr(0, run.err.find('\n', 200));
}

std::vector<DissectedFrame> Dissect(const std::string& capture, const std::vector<std::string>& fields) {
  std::vector<std::string> args = {"-2",           "-n", "-r", capture, "-X", std::string("lua_script:") + TAVRO_SUCOMA_LUA,
                                   "-T",           "fields", "-E", "occurrence=a", "-E", "aggregator=,",
                                   "-E",           "separator=/t"};
  // A script error or a short telegram shows in these, never on stderr.
  std::vector<std::string> asked = fields;
  asked.insert(asked.end(), {"_ws.lua.error", "_ws.malformed"});
  for (const auto& field : asked) {
    args.push_back("-e");
    args.push_back(field);
  }
  const ToolRun run = Tshark(args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  if (run.exit_code != 0) return {};
  std::vector<DissectedFrame> frames;
  for (const auto& line : Split(run.out, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string> values = Split(line, '\t');
    DissectedFrame frame;
    for (size_t i = 0; i < asked.size() && i < values.size(); ++i) frame.fields[asked[i]] = values[i];
    EXPECT_EQ(frame["_ws.lua.error"], "") << "frame " << frames.size() + 1;
    EXPECT_EQ(frame["_ws.malformed"], "") << "frame " << frames.size() + 1;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::string Summary(const std::string& capture) {
  const ToolRun run = Tshark({"-2", "-n", "-r", capture, "-X", std::string("lua_script:") + TAVRO_SUCOMA_LUA});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

}  // namespace tavro::test
