// A test suite on a private Xvfb.
#pragma once

#include <gtest/gtest.h>

#include "xvfb.h"

// A suite whose tests see DISPLAY naming a private Xvfb, started once for the suite.
struct XvfbSuite : ::testing::Test {
  static inline XvfbServer server;
  static inline std::string savedDisplay;
  static void SetUpTestSuite() {
    server = XvfbStart();
    if (const char* d = getenv("DISPLAY")) savedDisplay = d;
    setenv("DISPLAY", server.display.c_str(), 1);
  }
  static void TearDownTestSuite() {
    XvfbStop(&server);
    if (savedDisplay.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", savedDisplay.c_str(), 1);
  }
  void SetUp() override { ASSERT_FALSE(server.display.empty()) << "Xvfb did not start"; }
};
