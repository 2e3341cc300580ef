// tshark with the SUCOM-A dissector, run as a user runs it: two passes, so
// that a request shows its reply as well as the reply its request.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testsupport/tool_run.h"

namespace tavro::test {

// One dissected frame: each field's values, joined by ',' when it occurs
// more than once; absent fields read as "".
struct DissectedFrame {
  std::map<std::string, std::string> fields;
  std::string operator[](const std::string& name) const;
};

// Why tshark cannot dissect with the script on this machine; empty when it can.
std::string TsharkUnavailable();

// Dissects `capture` and returns the frames with the named fields. Fails the
// test (and returns nothing) when tshark fails.
std::vector<DissectedFrame> Dissect(const std::string& capture, const std::vector<std::string>& fields);

// Dissects what the shell command `producer` writes to its standard output,
// live, the way `producer | wireshark -k -i -` reads it: through dumpcap, in
// one pass (so replies name their requests, but not the other way round).
std::vector<DissectedFrame> DissectPipe(const std::string& producer, const std::vector<std::string>& fields);

// Tests that read captures with tshark: skipped, with the reason, where it
// cannot dissect; each has a folder of its own for its files.
class TsharkTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = TsharkUnavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
  std::string File(const std::string& name) const { return folder_.path() + "/" + name; }

  TempFolder folder_;
};

}  // namespace tavro::test
