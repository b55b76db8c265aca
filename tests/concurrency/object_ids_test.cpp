// Object ids taken and given back by several threads at once across the counter's wrap: no two
// live objects ever share an id.
#include "objects/object.h"
#include "objects/object_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace zv;

namespace {

constexpr int kMakers = 4, kRounds = 20000, kKept = 64;

TEST(ObjectIdsConcurrency, ThreadsMakingAndFreeingAcrossTheWrapNeverShareALiveId) {
  // Low ids held from before the wrap, which the counter meets again after it.
  std::vector<SysObject*> early;
  SysObjectIdCounterSetForTest(3);
  for (int i = 0; i < 256; i++)
    early.push_back(SysObjectAlloc1(SysObjectType_SysGui, sizeof(SysObject)));
  for (int i = 0; i < 256; i += 2)
    SysObjectRelease(std::exchange(early[i], nullptr));
  std::set<u32> earlyIds; // read only while the makers run
  for (SysObject* object : early)
    if (object) earlyIds.insert(object->id);
  SysObjectIdCounterSetForTest((u64)U32_MAX - kMakers * kRounds / 2);
  std::atomic<u32> clashes{0};

  std::vector<std::vector<SysObject*>> kept(kMakers);
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; m++) {
    makers.emplace_back([&, m] {
      std::vector<SysObject*>& mine = kept[m];
      for (int i = 0; i < kRounds; i++) {
        SysObject* object = SysObjectAlloc1(SysObjectType_SysGui, sizeof(SysObject));
        if (earlyIds.count(object->id) || object->id <= 2) clashes++;
        if ((int)mine.size() < kKept) {
          mine.push_back(object);
        } else {
          std::swap(mine[i % kKept], object); // keeps the newest, frees an older one
          SysObjectRelease(object);
        }
      }
    });
  }
  for (std::thread& t : makers)
    t.join();

  std::vector<u32> ids;
  for (SysObject* object : early)
    if (object) ids.push_back(object->id);
  for (auto& mine : kept)
    for (SysObject* object : mine)
      ids.push_back(object->id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(clashes.load(), 0u);
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (SysObject* object : early)
    if (object) SysObjectRelease(object);
  for (auto& mine : kept)
    for (SysObject* object : mine)
      SysObjectRelease(object);
}

} // namespace
