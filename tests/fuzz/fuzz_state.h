// What the fuzzer knows while it runs: each fuzzing thread's live handles (read back from the
// runtime's handle list after every call that may change them), and what the threads share
// (objects whose contracts depend on earlier calls, the loopback peers, the counters).
#pragma once

#include "fuzz_call.h"
#include "fuzz_memory.h"
#include "zv/syscall.h"

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

struct FuzzHandle {
  u32 id;
  u32 rights;
  u16 type;
  u32 objectId;
};

struct FuzzCounters {
  // Calls that passed the dispatcher's checks and returned: the loop makes no call that fails them.
  std::atomic<u64> reached{0};
  std::atomic<u64> ok{0}; // returned a result that is not an error
  std::atomic<u64> ns{0}; // time spent in the calls
};

struct FuzzShared {
  std::mutex lock;                               // guards the sets and maps below
  std::unordered_map<u32, u32> channelEntrySize; // object id -> the channel's entry size
  std::set<u32> laidOutPlans;                    // object ids of text plans laid out once
  std::set<u32> fuzzThreads;                     // object ids of the threads running the loop
  std::vector<u64> soundIds;
  u16 streamPort = 0;   // a loopback TCP peer that sends and discards without end
  u16 datagramPort = 0; // a loopback UDP peer that echoes
  u16 silentPort = 0;   // a loopback UDP port nobody reads
  std::atomic<u32> budgetLeft[ZVSysOp_COUNT];
  // Past the run's time with an operation not yet reached: half the calls go to such operations.
  std::atomic<bool> overtime{false};
  FuzzCounters perOp[256];
  std::atomic<u64> unlisted{0};
};

struct FuzzThread {
  u32 index;
  std::mt19937_64 rng;
  FuzzMemory memory;
  std::vector<FuzzHandle> live;
  std::set<u32> anchors; // handles the loop never closes or moves away
  int logFd;             // the calls, one line each, written before each is made; -1: none
  FuzzShared* shared;
};

// Rereads the thread's handle list into live.
void FuzzRefreshHandles(FuzzThread* t);
// Whether the loop must keep the handle where it is: one it started with, the thread's own, or
// any handle of a thread that runs a loop (the last counted handle of a thread ends it when it
// closes, and the main thread's ends the process).
bool FuzzKeeps(const FuzzThread* t, const FuzzHandle& h);
// A live handle of the type (any type for ZVSysObjectType_None), or null.
const FuzzHandle* FuzzPickHandle(FuzzThread* t, u16 type);
const FuzzHandle* FuzzFindHandle(const FuzzThread* t, u32 id);
