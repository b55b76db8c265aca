// The text engine's one-time initialisation when several threads lay out their first text at once.
#include "text/text_internal.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <barrier>
#include <thread>
#include <vector>

using namespace zv;

namespace {

// Exit status 0 when every thread came back to a finished engine: one lock, the database parsed
// once.
int InitialiseFromEightThreads() {
  constexpr int kThreads = 8;
  if (gtd.mutex) return 2; // not a fresh process
  std::barrier start(kThreads);
  ZVMutex* seenMutex[kThreads] = {};
  u64 seenFonts[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      TextInitialise();
      seenMutex[i] = gtd.mutex;
      seenFonts[i] = FirArrayLength(gtd.fonts);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  int status = 0;
  for (int i = 0; i < kThreads; i++) {
    if (!seenMutex[i] || seenMutex[i] != seenMutex[0] || seenFonts[i] != 4) {
      fprintf(stderr, "thread %d: lock %p, %llu fonts\n", i, (void*)seenMutex[i],
              (unsigned long long)seenFonts[i]);
      status = 1;
    }
  }
  if (FirArrayLength(gtd.fonts) != 4) status = 1;
  return status;
}

// A fresh process each time: threadsafe death tests start the program again.
TEST(TextInitialiseDeathTest, FirstCallersOnEightThreadsShareOneEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 4; round++)
    EXPECT_EXIT(exit(InitialiseFromEightThreads()), testing::ExitedWithCode(0), "^$");
}

} // namespace
