// Every breach of a guest contract in contract_cases.h, made by the contract guest in a process of
// its own under a few fixed seeds, stops that process with the case's runtime panic and the trap
// through the crash handler (status 133), and with nothing else: no sanitizer report, no other
// signal, no hang, no other panic. Cases that need a window run on one private Xvfb.
#include <gtest/gtest.h>

#include "guest_process.h"
#include "panic_report.h"
#include "xvfb.h"
#include "contract_cases.h"

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

// The seed's remainder picks each case's main hostile value from a list that starts with those
// most likely to find a fault: seeds 0 to 2 meet the first three.
constexpr unsigned long long kSeeds[] = {0, 1, 2};
constexpr int kDeadlineMs = 60000;

struct ContractRun {
  const ContractCase* contract;
  unsigned long long seed;
};

void PrintTo(const ContractRun& run, std::ostream* os) {
  *os << run.contract->name << ", seed " << run.seed;
}

std::vector<ContractRun> AllRuns() {
  std::vector<ContractRun> runs;
  for (const ContractCase& c : kContractCases)
    for (unsigned long long seed : kSeeds)
      runs.push_back({&c, seed});
  return runs;
}

// The pattern with each ${key} replaced by the escaped value of " key=value" on the call line;
// the first key the line lacks goes to *missing.
std::string Expand(const std::string& pattern, const std::string& call, std::string* missing) {
  std::string out;
  size_t at = 0;
  for (size_t open; (open = pattern.find("${", at)) != std::string::npos;) {
    size_t close = pattern.find('}', open);
    std::string key = pattern.substr(open + 2, close - open - 2);
    size_t value = call.find(" " + key + "=");
    if (value == std::string::npos) {
      *missing = key;
      return "";
    }
    value += key.size() + 2;
    out += pattern.substr(at, open - at) +
           RegexEscape(call.substr(value, call.find(' ', value) - value));
    at = close + 1;
  }
  return out + pattern.substr(at);
}

// The last whole line, without its line break; empty when the text does not end with one.
std::string LastLine(const std::string& text) {
  if (text.empty() || text.back() != '\n') return "";
  size_t before = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
  size_t start = before == std::string::npos ? 0 : before + 1;
  return text.substr(start, text.size() - 1 - start);
}

// A home folder of the run's own, removed with it.
struct TemporaryHome {
  std::string path;
  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv_fuzz_home_XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TemporaryHome() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

class GuestContract : public ::testing::TestWithParam<ContractRun> {
protected:
  // Started by the first case that needs it and kept for the rest of the suite.
  static inline XvfbServer server;
  static void TearDownTestSuite() { XvfbStop(&server); }
  static const std::string& Display() {
    if (server.pid <= 0) server = XvfbStart();
    return server.display;
  }
};

TEST_P(GuestContract, BreachStopsTheProcessWithItsPanic) {
  const ContractCase& contract = *GetParam().contract;
  TemporaryHome home;
  ASSERT_FALSE(home.path.empty());
  std::vector<std::string> variables = {std::string("ZV_FUZZ_CONTRACT=") + contract.name,
                                        "ZV_FUZZ_SEED=" + std::to_string(GetParam().seed),
                                        "HOME=" + home.path, "ZV_DISABLE_CRASH_REPORT"};
  if (contract.display) {
    ASSERT_FALSE(Display().empty()) << "Xvfb did not start";
    variables.push_back("ZV_DEVELOPMENT_DISABLE_GUI");
    variables.push_back("DISPLAY=" + Display());
  } else {
    variables.push_back("ZV_DEVELOPMENT_DISABLE_GUI=1");
  }
  GuestRun run = RunGuest(ZV_FUZZ_CONTRACT_GUEST, variables, kDeadlineMs);

  EXPECT_TRUE(run.Exited(133)) << run;
  // The guest got as far as its call, and the call did not return.
  std::string call = LastLine(run.out);
  ASSERT_EQ(call.rfind("call ", 0), 0u) << run;
  size_t at = run.err.find("\nRuntime panic: ");
  ASSERT_NE(at, std::string::npos) << run;
  EXPECT_EQ(run.err.find("Runtime panic: ", at + 2), std::string::npos) << "a second panic\n"
                                                                        << run;
  std::string missing;
  std::string message = Expand(contract.panic, call, &missing);
  ASSERT_EQ(missing, "") << "the call line names no such key\n" << run;
  size_t end = run.err.find('\n', at + 1);
  std::string line = run.err.substr(at + 1, end - at - 1);
  std::string expected = "Runtime panic: " + message + R"( \(in \S+ at \S+:[0-9]+\))";
  EXPECT_TRUE(std::regex_match(line, std::regex(expected))) << "expected /" << expected << "/\n"
                                                            << run;
  // A backtrace follows the report at once; its frames are the guest executable's.
  EXPECT_EQ(
      run.err.compare(end + 1, strlen(ZV_FUZZ_CONTRACT_GUEST) + 1, ZV_FUZZ_CONTRACT_GUEST "("), 0)
      << run;
  EXPECT_NE(run.err.find("fatal SIGTRAP (5); terminating\n"), std::string::npos) << run;
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                             "ThreadSanitizer", "runtime error:"})
    EXPECT_EQ((run.out + run.err).find(report), std::string::npos) << report << "\n" << run;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, GuestContract, ::testing::ValuesIn(AllRuns()),
                         [](const ::testing::TestParamInfo<ContractRun>& info) {
                           return std::string(info.param.contract->name) + "_seed" +
                                  std::to_string(info.param.seed);
                         });

} // namespace
