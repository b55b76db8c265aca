#include "zv/mem.h"
#include <gtest/gtest.h>
TEST(Mem, Placeholder) { EXPECT_EQ(ZVMemGPASizeClass(1), 16u); }
