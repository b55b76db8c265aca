// A stand-in for the dialog helper that tests script: it logs how it was started and the request
// it read, then does what the script's line for this start says.
//
// ZV_SCRIPTED_HELPER_DIR names a folder holding "script", one line per start (the last line
// serves every later start):
//   answer TEXT   status 0 and TEXT (\n, \t, \\ and \xHH escapes)
//   cancel        status 1
//   short         a status and a length promising more bytes than follow
//   die           ends by SIGKILL without writing
//   hang          waits until it is signalled
// Start i claims "start.i" (made exclusively, so simultaneous starts get their own) and writes
// "log.i": the argument count and arguments, the descriptors above 2 it found open, its blocked
// and ignored signal masks, the parent window, and each string of the request, escaped.
#include "scripted_dialog_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadAll(int fd) {
  std::string bytes;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0)
    bytes.append(chunk, (size_t)n);
  return bytes;
}

uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--)
    value = value << 8 | (uint8_t)bytes[at + (size_t)i];
  return value;
}

void WriteAnswer(uint8_t status, const std::string& text, uint32_t declared) {
  std::string answer(1, (char)status);
  for (int i = 0; i < 4; i++)
    answer += (char)(uint8_t)(declared >> (8 * i));
  answer += text;
  if (write(1, answer.data(), answer.size()) < 0) exit(3);
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n')
      out += '\n';
    else if (c == 't')
      out += '\t';
    else if (c == 'x' && i + 2 < text.size()) {
      out += (char)strtol(text.substr(i + 1, 2).c_str(), nullptr, 16);
      i += 2;
    } else
      out += c;
  }
  return out;
}

std::string OpenDescriptorsAbove2() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "?";
  while (dirent* entry = readdir(dir)) {
    int fd = atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(dir)) continue;
    list += (list.empty() ? "" : ",") + std::string(entry->d_name);
  }
  closedir(dir);
  return list.empty() ? "none" : list;
}

// The "SigBlk" and "SigIgn" lines of /proc/self/status.
std::string SignalMasks() {
  std::ifstream status("/proc/self/status");
  std::string line, masks;
  while (std::getline(status, line))
    if (!line.rfind("SigBlk:", 0) || !line.rfind("SigIgn:", 0)) masks += line + "\n";
  return masks;
}

int ClaimStart(const std::string& dir) {
  for (int i = 0;; i++) {
    int fd = open((dir + "/start." + std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) {
      close(fd);
      return i;
    }
  }
}

std::string ScriptLine(const std::string& dir, int start) {
  std::ifstream script(dir + "/script");
  std::string line, last;
  for (int i = 0; std::getline(script, line); i++) {
    last = line;
    if (i == start) break;
  }
  return last;
}

} // namespace

int main(int argc, char** argv) {
  const char* dirVar = getenv(kScriptedHelperDirVar);
  if (!dirVar) return 2;
  std::string dir = dirVar;
  std::string descriptors = OpenDescriptorsAbove2();
  std::string masks = SignalMasks();
  int start = ClaimStart(dir);
  std::string request = ReadAll(0);

  std::ostringstream log;
  log << "argc " << argc << "\n";
  for (int i = 0; i < argc; i++)
    log << "argv " << argv[i] << "\n";
  log << "fds " << descriptors << "\n" << masks;
  if (request.size() >= 4) log << "parent " << U32At(request, 0) << "\n";
  for (size_t at = 4; at + 4 <= request.size();) {
    uint32_t length = U32At(request, at);
    log << "string " << ScriptedHelperEscape(request.substr(at + 4, length)) << "\n";
    at += 4 + (size_t)length;
  }
  std::ofstream((dir + "/log." + std::to_string(start)).c_str()) << log.str();

  std::string line = ScriptLine(dir, start);
  if (!line.rfind("answer ", 0)) {
    std::string text = Unescape(line.substr(7));
    WriteAnswer(0, text, (uint32_t)text.size());
  } else if (line == "cancel") {
    WriteAnswer(1, "", 0);
  } else if (line == "short") {
    WriteAnswer(0, "abc", 10);
  } else if (line == "die") {
    raise(SIGKILL);
  } else if (line == "hang") {
    for (;;)
      pause();
  }
  return 0;
}
