// The scripted stand-in for the dialog helper (scripted_dialog_helper.cpp): how tests set up its
// folder and read what each start logged.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

constexpr char kScriptedHelperDirVar[] = "ZV_SCRIPTED_HELPER_DIR";

// Bytes outside printable ASCII, and the backslash, as \xHH: one log line per string.
inline std::string ScriptedHelperEscape(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += (char)c;
      continue;
    }
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  }
  return out;
}

#ifdef ZV_SCRIPTED_DIALOG_HELPER
// A fresh folder with the script, named in the environment for the helpers started from now on
// (they inherit it); removed with the fixture.
struct ScriptedHelper {
  std::string dir;

  static const char* Path() { return ZV_SCRIPTED_DIALOG_HELPER; }

  explicit ScriptedHelper(const std::vector<std::string>& script) {
    char name[] = "/tmp/zv-scripted-helper-XXXXXX";
    dir = mkdtemp(name) ? name : "";
    std::ofstream file(dir + "/script");
    for (const std::string& line : script)
      file << line << "\n";
    setenv(kScriptedHelperDirVar, dir.c_str(), 1);
  }
  ~ScriptedHelper() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  ScriptedHelper(const ScriptedHelper&) = delete;
  ScriptedHelper& operator=(const ScriptedHelper&) = delete;

  // What start i logged; empty before it has.
  std::string Log(int start) const {
    std::ifstream file(dir + "/log." + std::to_string(start));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  int Starts() const {
    int n = 0;
    while (std::ifstream(dir + "/start." + std::to_string(n)).good())
      n++;
    return n;
  }
};
#endif
