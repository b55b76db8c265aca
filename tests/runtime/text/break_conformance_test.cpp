// Runs every case of the Unicode 15.1 break test files through the breaking functions. Our rules
// differ from the current annexes on purpose in a few places; the cases they change are listed,
// with our answer and the reason, in the *_break_differences.txt files beside this test, so that a
// change in either direction (a listed case that now agrees, an unlisted one that now differs, or a
// listed one with another answer) fails.
#include "text/unicode/breaking.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace zv;

namespace {

const char kBreak[] = "\xC3\xB7";   // ÷
const char kNoBreak[] = "\xC3\x97"; // ×

struct BreakCase {
  int number; // 1-based position among the file's cases
  std::string notation;
  std::vector<u32> codepoints;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The package holds each test file as {"Name": ["÷ 0020 × 0308 ÷", ...]}: one JSON string per case,
// with no escapes inside.
std::vector<BreakCase> LoadCases(const std::string& name) {
  std::string json = ReadFile(std::string(ZV_UCD_DIR) + "/auxiliary/" + name + ".json");
  std::vector<BreakCase> cases;
  size_t at = json.find('[');
  while (at != std::string::npos) {
    size_t open = json.find('"', at + 1);
    if (open == std::string::npos) break;
    size_t close = json.find('"', open + 1);
    BreakCase c;
    c.number = (int)cases.size() + 1;
    c.notation = json.substr(open + 1, close - open - 1);
    std::istringstream tokens(c.notation);
    for (std::string token; tokens >> token;)
      if (token != kBreak && token != kNoBreak)
        c.codepoints.push_back(std::stoul(token, nullptr, 16));
    cases.push_back(c);
    at = close;
  }
  return cases;
}

std::string EncodeUTF8(const std::vector<u32>& codepoints, std::vector<u64>* starts) {
  std::string text;
  for (u32 cp : codepoints) {
    starts->push_back(text.size());
    if (cp < 0x80) {
      text += (char)cp;
    } else if (cp < 0x800) {
      text += (char)(0xC0 | cp >> 6);
      text += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      text += (char)(0xE0 | cp >> 12);
      text += (char)(0x80 | (cp >> 6 & 0x3F));
      text += (char)(0x80 | (cp & 0x3F));
    } else {
      text += (char)(0xF0 | cp >> 18);
      text += (char)(0x80 | (cp >> 12 & 0x3F));
      text += (char)(0x80 | (cp >> 6 & 0x3F));
      text += (char)(0x80 | (cp & 0x3F));
    }
  }
  starts->push_back(text.size());
  return text;
}

// The notation of the test files: a mark before each code point and one after the last.
std::string Notation(const std::vector<u32>& codepoints, const std::vector<bool>& breaks) {
  std::string out;
  char hex[16];
  for (size_t i = 0; i < codepoints.size(); i++) {
    out += breaks[i] ? kBreak : kNoBreak;
    snprintf(hex, sizeof hex, " %04X ", codepoints[i]);
    out += hex;
  }
  return out + (breaks.back() ? kBreak : kNoBreak);
}

size_t IndexOf(const std::vector<u64>& starts, u64 position) {
  for (size_t i = 0; i < starts.size(); i++)
    if (starts[i] == position) return i;
  ADD_FAILURE() << "position " << position << " is not a code point start";
  return 0;
}

using MoveFn = u64 (*)(const char*, u64, u64, bool);

// Boundaries found moving forward from the start and backward from the end; both must agree.
std::string SegmentAnswer(const BreakCase& c, MoveFn move) {
  std::vector<u64> starts;
  std::string text = EncodeUTF8(c.codepoints, &starts);
  std::vector<bool> forward(starts.size(), false), backward(starts.size(), false);
  forward[0] = backward[0] = forward.back() = backward.back() = true;
  for (u64 at = 0; at < text.size();) {
    at = move(text.data(), text.size(), at, false);
    forward[IndexOf(starts, at)] = true;
  }
  for (u64 at = text.size(); at > 0;) {
    at = move(text.data(), text.size(), at, true);
    backward[IndexOf(starts, at)] = true;
  }
  EXPECT_EQ(Notation(c.codepoints, forward), Notation(c.codepoints, backward))
      << "case " << c.number << " differs between the directions";
  return Notation(c.codepoints, forward);
}

std::string GraphemeAnswer(const BreakCase& c) {
  return SegmentAnswer(c, UnicodeMoveByGrapheme);
}
std::string WordAnswer(const BreakCase& c) {
  return SegmentAnswer(c, UnicodeMoveByWord);
}

// The line breaker's results at cluster boundaries; inside a cluster nothing breaks, the start
// never does and the end always may.
std::string LineAnswer(const BreakCase& c) {
  std::vector<u64> starts;
  std::string text = EncodeUTF8(c.codepoints, &starts);
  std::vector<bool> breaks(starts.size(), false);
  breaks.back() = true;
  UnicodeLineBreaker breaker = {};
  for (;;) {
    UnicodeLineBreakerStep(text.data(), text.size(), &breaker);
    if (breaker.position == text.size()) break;
    breaks[IndexOf(starts, breaker.position)] = breaker.result != UnicodeLineBreak_NONE;
  }
  EXPECT_EQ(breaker.result, UnicodeLineBreak_NONE) << "case " << c.number << ": step at the end";
  return Notation(c.codepoints, breaks);
}

// Lines "number<TAB>our answer<TAB># reason"; lines starting with # are comments.
std::map<int, std::string> LoadDifferences(const std::string& file) {
  std::ifstream in(std::string(ZV_TEXT_TEST_DIR) + "/" + file);
  EXPECT_TRUE(in.is_open()) << file;
  std::map<int, std::string> differences;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t'), reason = line.find('\t', tab + 1);
    EXPECT_NE(tab, std::string::npos) << file << ": " << line;
    EXPECT_NE(reason, std::string::npos) << file << ": " << line;
    if (tab == std::string::npos || reason == std::string::npos) continue;
    int number = std::stoi(line.substr(0, tab));
    EXPECT_EQ(differences.count(number), 0u) << file << ": case " << number << " listed twice";
    differences[number] = line.substr(tab + 1, reason - tab - 1);
  }
  return differences;
}

void RunConformance(const std::string& name, const std::string& differencesFile,
                    std::string (*answer)(const BreakCase&), size_t minimumCases) {
  std::vector<BreakCase> cases = LoadCases(name);
  ASSERT_GE(cases.size(), minimumCases) << name << " not found or cut short under " ZV_UCD_DIR;
  std::map<int, std::string> differences = LoadDifferences(differencesFile);
  int agreeing = 0;
  for (const BreakCase& c : cases) {
    std::string ours = answer(c);
    auto listed = differences.find(c.number);
    if (ours == c.notation) {
      agreeing++;
      EXPECT_EQ(listed, differences.end())
          << name << " case " << c.number << " now agrees with the file: " << c.notation;
    } else if (listed == differences.end()) {
      ADD_FAILURE() << name << " case " << c.number << " differs, unlisted\n  file: " << c.notation
                    << "\n  ours:\n"
                    << c.number << "\t" << ours << "\t# ";
    } else {
      EXPECT_EQ(listed->second, ours) << name << " case " << c.number << ": " << c.notation;
    }
  }
  for (const auto& [number, ours] : differences)
    EXPECT_LE(number, (int)cases.size()) << differencesFile << " lists a missing case " << number;
  EXPECT_EQ(agreeing + differences.size(), cases.size());
}

TEST(UnicodeBreakConformance, GraphemeBreakTest) {
  RunConformance("GraphemeBreakTest", "grapheme_break_differences.txt", GraphemeAnswer, 1000);
}

TEST(UnicodeBreakConformance, WordBreakTest) {
  RunConformance("WordBreakTest", "word_break_differences.txt", WordAnswer, 1500);
}

TEST(UnicodeBreakConformance, LineBreakTest) {
  RunConformance("LineBreakTest", "line_break_differences.txt", LineAnswer, 10000);
}

} // namespace
