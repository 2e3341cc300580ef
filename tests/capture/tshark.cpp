#include "tests/capture/tshark.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testsupport/tool_run.h"

namespace tavro::test {
namespace {

// tshark runs with an empty home of its own, so that no dissector or
// preference of the machine's user takes part.
std::vector<std::string> TsharkCommand(const std::vector<std::string>& args) {
  static const TempFolder home;
  std::vector<std::string> command = {
      "/usr/bin/env", "-u", "WIRESHARK_CONFIG_DIR", "-u", "WIRESHARK_PLUGIN_DIR", "HOME=" + home.path(), "tshark"};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

ToolRun Tshark(const std::vector<std::string>& args) {
  std::vector<std::string> command = TsharkCommand(args);
  const std::string program = command.front();
  command.erase(command.begin());
  return RunTool(program, command, std::chrono::seconds(120));
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// The fields asked for, and those in which a script error or a short
// telegram shows (never on stderr).
std::vector<std::string> WithFailureFields(std::vector<std::string> fields) {
  fields.insert(fields.end(), {"_ws.lua.error", "_ws.malformed"});
  return fields;
}

std::vector<std::string> DissectArgs(std::vector<std::string> args, const std::vector<std::string>& fields) {
  args.insert(args.end(), {"-n", "-X", std::string("lua_script:") + TAVRO_SUCOMA_LUA, "-T", "fields", "-E",
                           "occurrence=a", "-E", "aggregator=,", "-E", "separator=/t"});
  for (const auto& field : fields) {
    args.push_back("-e");
    args.push_back(field);
  }
  return args;
}

// One frame per line of tab-separated values.
std::vector<DissectedFrame> ParseFields(const ToolRun& run, const std::vector<std::string>& fields) {
  EXPECT_EQ(run.exit_code, 0) << run.err;
  if (run.exit_code != 0) return {};
  std::vector<DissectedFrame> frames;
  for (const auto& line : Split(run.out, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string> values = Split(line, '\t');
    DissectedFrame frame;
    for (size_t i = 0; i < fields.size() && i < values.size(); ++i) frame.fields[fields[i]] = values[i];
    EXPECT_EQ(frame["_ws.lua.error"], "") << "frame " << frames.size() + 1;
    EXPECT_EQ(frame["_ws.malformed"], "") << "frame " << frames.size() + 1;
    frames.push_back(std::move(frame));
  }
  return frames;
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
  const std::vector<std::string> asked = WithFailureFields(fields);
  return ParseFields(Tshark(DissectArgs({"-2", "-r", capture}, asked)), asked);
}

std::vector<DissectedFrame> DissectPipe(const std::string& producer, const std::vector<std::string>& fields) {
  const std::vector<std::string> asked = WithFailureFields(fields);
  std::string pipeline = producer + " |";
  for (const auto& arg : TsharkCommand(DissectArgs({"-i", "-"}, asked))) pipeline += " '" + arg + "'";
  return ParseFields(RunTool("/bin/sh", {"-c", pipeline}, std::chrono::seconds(120)), asked);
}

}  // namespace tavro::test
