// The clipboard used from several threads at once while the UI loop runs on a private Xvfb:
// readers that all wait for another client's text, and writers and readers mixed, where every
// read must be some whole text that was on the clipboard.
// Before the X headers, whose macros (None, Bool, Status) would rename what gtest declares.
#include <gtest/gtest.h>

#include "clipboard.h"

#include "clipboard_peer.h"
#include "ui_thread.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace zv;

namespace {

bool UIReady() {
  static bool ready = UIThreadStart();
  return ready;
}

std::string ReadClipboard() {
  u64 length = 0;
  char* text = SysWindowClipboardReadTextStartPlatform(&length);
  std::string copy(text ? text : "", length);
  SysWindowClipboardReadTextEndPlatform(text);
  return copy;
}

// Numbered lines up to about the size.
std::string OwnersText(size_t size) {
  std::string text;
  for (size_t i = 0; text.size() < size; i++)
    text += "line " + std::to_string(i) + "\n";
  return text;
}

// Adds threads that each read the clipboard reads times, into a part of seen of their own.
void AddReaders(std::vector<std::thread>* threads, std::vector<std::string>* seen, int readers,
                int reads) {
  seen->assign((size_t)(readers * reads), "");
  for (int r = 0; r < readers; r++)
    threads->emplace_back([seen, r, reads] {
      for (int i = 0; i < reads; i++)
        (*seen)[(size_t)(r * reads + i)] = ReadClipboard();
    });
}

} // namespace

TEST(ClipboardConcurrency, ReadersAtOnceEachGetTheOwnersText) {
  ASSERT_TRUE(UIReady());
  ClipboardOwner owner;
  std::string text = OwnersText(100000);
  ASSERT_TRUE(ClipboardOwnerStart(&owner, {text, ClipboardOwnerMode::UTF8, 25000, 0}));
  std::vector<std::string> seen;
  std::vector<std::thread> readers;
  AddReaders(&readers, &seen, 8, 5);
  for (std::thread& t : readers)
    t.join();
  ClipboardOwnerStop(&owner);
  for (const std::string& s : seen)
    EXPECT_TRUE(s == text) << s.size() << " bytes";
}

TEST(ClipboardConcurrency, WritersAndReadersAtOnceSeeOnlyWholeTexts) {
  ASSERT_TRUE(UIReady());
  ClipboardOwner owner;
  ASSERT_TRUE(ClipboardOwnerStart(&owner, {"the owner's", ClipboardOwnerMode::UTF8, 0, 0}));
  constexpr int kWriters = 4, kWrites = 20;
  auto textOf = [](int writer, int k) {
    return "writer " + std::to_string(writer) + " text " + std::to_string(k);
  };
  std::set<std::string> possible = {"the owner's"};
  for (int w = 0; w < kWriters; w++)
    for (int k = 0; k < kWrites; k++)
      possible.insert(textOf(w, k));
  std::vector<std::string> seen;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++)
    threads.emplace_back([&, w] {
      for (int k = 0; k < kWrites; k++) {
        std::string text = textOf(w, k);
        EXPECT_EQ(SysWindowClipboardWriteTextPlatform(text.data(), text.size()), 0);
      }
    });
  AddReaders(&threads, &seen, 4, 40);
  for (std::thread& t : threads)
    t.join();
  for (const std::string& s : seen)
    EXPECT_TRUE(possible.count(s)) << "\"" << s << "\"";
  // The last write of some writer stays.
  std::string last = ReadClipboard();
  bool someLast = false;
  for (int w = 0; w < kWriters; w++)
    someLast |= last == textOf(w, kWrites - 1);
  EXPECT_TRUE(someLast) << "\"" << last << "\"";
  ClipboardOwnerStop(&owner);
}
