// The base of the Wine tests' fixtures: the prefix of this test process's
// Wine run, made on first use.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "wine.h"

class WineTest : public testing::Test {
 protected:
  // Without a prefix the test is failed when its run was asked for (a run
  // that cannot start has tested nothing, which must not read as a pass)
  // and skipped otherwise; a fixture's own SetUp goes on only when
  // prefix_ is set.
  void SetUp() override {
    std::string why;
    prefix_ = tavro::wine::Prefix::Get(&why);
    if (prefix_ != nullptr) return;
    const tavro::wine::WineRun& run = tavro::wine::ThisRun();
    if (run.requested) FAIL() << "the " << run.name << " Wine run cannot start: " << why;
    GTEST_SKIP() << "no Wine: " << why;
  }

  tavro::wine::Prefix* prefix_ = nullptr;
};
