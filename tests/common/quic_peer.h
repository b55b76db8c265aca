// Runs the Go QUIC test server (tests/peers/quicpeer) as a child process: its log lines are
// collected by a thread as they come, so a busy peer never stalls on a full pipe, and commands
// go to its stdin. Shared by tests and benchmarks, so nothing here needs gtest.
#pragma once

#include "test_certs.h"
#include "zv/base.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef ZV_QUICPEER_PATH
#error "a target that runs the QUIC peer calls zv_use_quicpeer in CMake"
#endif

extern char** environ;

struct QuicPeerConfig {
  std::string listen = "127.0.0.1"; // or "::1"
  u16 port = 0;                     // 0: the peer picks a free one
  std::string cert, key, alpn = "zv.ap";
  u32 idleMs = 30000;
  std::vector<std::string> extra; // more arguments, e.g. "-mode", "sink"
};

// The peer in access-point mode, issuing certificates from the test CA: its state (tokens,
// accounts) in stateDir, the codes it mails appended to mailFile, with more flags after.
inline QuicPeerConfig QuicPeerApConfig(const std::string& stateDir, const std::string& mailFile,
                                       const std::vector<std::string>& more) {
  const TestCerts& certs = TestCertsGet();
  QuicPeerConfig config;
  config.cert = certs.server;
  config.key = certs.serverKey;
  config.extra = {"-mode",     "ap",      "-ap-ca-cert", certs.ca,   "-ap-ca-key",
                  certs.caKey, "-ap-dir", stateDir,      "-ap-mail", mailFile};
  config.extra.insert(config.extra.end(), more.begin(), more.end());
  return config;
}

// How the peer's log shows some bytes: the first 16 hex digits of their SHA-256.
inline std::string QuicPeerDigest(const void* data, size_t size) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumSize = 0;
  EVP_Digest(data, size, sum, &sumSize, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; i++) {
    text += hex[sum[i] >> 4];
    text += hex[sum[i] & 15];
  }
  return text;
}

// The login code the ap-mode peer last "mailed" to email: the code of the mail file's last line
// "<email> <code>" for it; "" when there is none.
inline std::string QuicPeerMailedCode(const std::string& mailFile, const std::string& email) {
  std::ifstream mail(mailFile);
  std::string line, code;
  while (std::getline(mail, line)) {
    size_t space = line.rfind(' ');
    if (space != std::string::npos && line.compare(0, space, email) == 0 && space == email.size())
      code = line.substr(space + 1);
  }
  return code;
}

// The bytes the peer sends for "open", "send" and "datagram": byte i is i % 251.
inline std::vector<u8> QuicPeerPattern(size_t size) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; i++)
    bytes[i] = (u8)(i % 251);
  return bytes;
}

// Bytes unlike the peer's pattern, so that a shifted or repeated part of an echo shows.
inline std::string QuicPeerTestBytes(size_t n, u32 seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++)
    s[i] = (char)((i * 131 + seed) % 256 ^ (i >> 12));
  return s;
}

class QuicPeer {
public:
  QuicPeer() = default;
  QuicPeer(const QuicPeer&) = delete;
  QuicPeer& operator=(const QuicPeer&) = delete;
  ~QuicPeer() { Kill(); }

  // Launches the peer and waits up to ten seconds for the port it listens on; false when it did
  // not come up (the reason is on stderr). The log starts afresh with each start.
  bool Start(const QuicPeerConfig& config) {
    Kill();
    config_ = config;
    port_ = 0;
    int output;
    if (!Spawn(config, &output)) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
      outputEnded_ = false;
    }
    reader_ = std::thread([this, output] { ReadOutput(output); });
    std::string portLine = WaitLine("port ");
    int port = portLine.empty() ? 0 : std::atoi(portLine.c_str() + 5);
    if (port <= 0 || port > 65535) {
      Kill();
      return false;
    }
    port_ = (u16)port;
    return true;
  }

  u16 Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // Sends one command line; a peer that has gone is not an error here (no SIGPIPE either).
  void Command(const std::string& line) {
    std::string text = line + "\n";
    size_t sent = 0;
    while (commandFd_ >= 0 && sent < text.size()) {
      ssize_t n = send(commandFd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += (size_t)n;
    }
  }

  // The first log line from index `from` on that begins with prefix, waiting up to timeoutMs;
  // "" at the deadline.
  std::string WaitLine(const std::string& prefix, int timeoutMs = 10000, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    for (size_t i = from;;) {
      for (; i < lines_.size(); i++)
        if (lines_[i].compare(0, prefix.size(), prefix) == 0) return lines_[i];
      if (outputEnded_ || std::chrono::steady_clock::now() >= deadline) return "";
      linesChanged_.wait_until(lock, deadline);
    }
  }

  // Waits until the peer has run every command sent before: commands run in order, and an
  // unknown one answers with an error line. False when that line did not come in ten seconds.
  bool Sync() {
    size_t from = Lines().size();
    Command("sync");
    return WaitLine("error unknown command \"sync\"", 10000, from) ==
           "error unknown command \"sync\"";
  }

  // Everything logged so far.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Both return once the change has happened: a stop signal takes a moment to reach every
  // thread, and until then the peer may still answer. False when the peer has ended instead
  // (EndStatus() tells how), which no test expects of a peer it stops.
  bool Pause() { return SignalAndWait(SIGSTOP, WUNTRACED); }
  bool Resume() { return SignalAndWait(SIGCONT, WCONTINUED); }
  // The wait status of a peer that ended while it was stopped or resumed; -1 before.
  int EndStatus() const { return endStatus_; }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    // The pipe ends with the process, which lets the reader finish.
    if (reader_.joinable()) reader_.join();
    if (commandFd_ >= 0) close(commandFd_);
    commandFd_ = -1;
  }

  // A new peer on the same port with the same configuration: packets of the old one's
  // connections then meet a server that does not know them.
  bool Restart() {
    QuicPeerConfig config = config_;
    config.port = port_;
    return Start(config);
  }

private:
  // Starts the process with its stdin on a socket (sends can refuse SIGPIPE) and its stdout on
  // a pipe, whose read end *output gets.
  bool Spawn(const QuicPeerConfig& config, int* output) {
    int commands[2], pipeEnds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) return false;
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
      close(commands[0]);
      close(commands[1]);
      return false;
    }
    std::vector<std::string> args = {ZV_QUICPEER_PATH};
    auto option = [&args](const char* name, const std::string& value) {
      args.push_back(name);
      args.push_back(value);
    };
    option("-listen", config.listen);
    option("-port", std::to_string(config.port));
    option("-cert", config.cert);
    option("-key", config.key);
    option("-alpn", config.alpn);
    option("-idle-ms", std::to_string(config.idleMs));
    args.insert(args.end(), config.extra.begin(), config.extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(commands[1]);
    close(pipeEnds[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(commands[0]);
      close(pipeEnds[0]);
      return false;
    }
    commandFd_ = commands[0];
    *output = pipeEnds[0];
    return true;
  }

  bool SignalAndWait(int signal, int change) {
    if (pid_ <= 0) return false;
    kill(pid_, signal);
    int status;
    pid_t r;
    while ((r = waitpid(pid_, &status, change)) < 0 && errno == EINTR) {
    }
    if (r == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
      pid_ = -1; // reaped already
      endStatus_ = status;
      return false;
    }
    return r == pid_;
  }

  void ReadOutput(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, (size_t)n);
      size_t start = 0, end;
      std::lock_guard<std::mutex> lock(mutex_);
      while ((end = pending.find('\n', start)) != std::string::npos) {
        lines_.push_back(pending.substr(start, end - start));
        start = end + 1;
      }
      pending.erase(0, start);
      linesChanged_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    outputEnded_ = true;
    linesChanged_.notify_all();
  }

  QuicPeerConfig config_;
  pid_t pid_ = -1;
  int endStatus_ = -1;
  u16 port_ = 0;
  int commandFd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable linesChanged_;
  std::vector<std::string> lines_;
  bool outputEnded_ = false;
};
