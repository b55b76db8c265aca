// Matching a panic report exactly: the report's text, then at once the first backtrace line, which
// names the test executable.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

// A POSIX extended regular expression matching `text` literally.
inline std::string RegexEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (strchr(".[]{}()\\*+?^$|", c)) out += '\\';
    out += c;
  }
  return out;
}

inline const std::string& ProgramPath() {
  static const std::string path = [] {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    return first;
  }();
  return path;
}

inline std::string ReportThenBacktrace(const std::string& report) {
  return "^" + RegexEscape(report + ProgramPath()) + "\\(";
}
