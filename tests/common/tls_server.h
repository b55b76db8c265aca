// An `openssl s_server` on 127.0.0.1 run by a test: its standard input and output on pipes (the
// output line-buffered, with its errors), its port taken from the "ACCEPT" line it prints, or for
// a quiet server (raw data out, nothing else) chosen beforehand. Stopped by pid.
#pragma once

#include "loopback_port.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class TlsServer {
public:
  TlsServer() = default;
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer() { Stop(); }

  // Kills the server and forgets it: Start may run again.
  void Stop() {
    Kill();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
    port_ = 0;
    output_.clear();
  }

  // Starts the server with args (after "s_server"; "-accept" is added); true once it listens,
  // within ten seconds. A quiet server (-quiet in args) prints no port: one is chosen for it.
  bool Start(const std::vector<std::string>& args) {
    bool quiet = false;
    for (const std::string& a : args)
      quiet |= a == "-quiet";
    u16 chosen = quiet ? LoopbackFreeTcpPort() : 0;
    if (quiet && chosen == 0) return false;
    std::vector<std::string> argv = {"stdbuf",   "-oL",     "openssl",
                                     "s_server", "-accept", "127.0.0.1:" + std::to_string(chosen)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!Spawn(argv)) return false;
    if (quiet) {
      port_ = chosen;
      return WaitUntil([&] { return Listening(chosen); }, 10000);
    }
    const std::string accept = "ACCEPT 127.0.0.1:";
    if (!WaitOutput(accept)) return false;
    size_t at = output_.find(accept) + accept.size();
    port_ = (u16)std::stoi(output_.substr(at));
    return port_ != 0;
  }

  u16 Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Address(const char* scheme) const {
    return std::string(scheme) + "127.0.0.1:" + std::to_string(port_);
  }

  // Writes to the server's input: what it sends to its client (or a command for -rev).
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(in_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }

  // Writes to the server's input what the pipe takes at once, without waiting for room: what a
  // server that talks while it reads is fed with. The bytes taken; none while the pipe is full
  // (the server has not sent what it had yet).
  size_t Offer(const std::string& bytes) {
    fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    ssize_t n = write(in_, bytes.data(), bytes.size());
    return n > 0 ? (size_t)n : 0;
  }

  // Takes at most max bytes of what the server has printed so far; everything taken is kept.
  const std::string& Output(size_t max = SIZE_MAX) {
    char buf[65536];
    while (max > 0) {
      ssize_t n = read(out_, buf, std::min(sizeof buf, max));
      if (n <= 0) break;
      output_.append(buf, (size_t)n);
      max -= (size_t)n;
    }
    return output_;
  }

  // Waits up to timeoutMs for text in the output.
  bool WaitOutput(const std::string& text, int timeoutMs = 10000) {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeoutMs);
  }

  // Waits up to timeoutMs for the server to end by itself.
  bool WaitExit(int timeoutMs = 10000) {
    return WaitUntil(
        [&] {
          if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
          return pid_ < 0;
        },
        timeoutMs);
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  template <typename Pred> static bool WaitUntil(Pred pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

private:
  bool Spawn(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back((char*)a.c_str());
    args.push_back(nullptr);
    int err = posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    if (err != 0) pid_ = -1;
    return err == 0;
  }

  // A TCP socket listening on 127.0.0.1:port, as the kernel lists them (state 0A).
  static bool Listening(u16 port) {
    std::ifstream table("/proc/net/tcp");
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state;
      fields >> slot >> address >> remote >> state;
      if (address == local && state == "0A") return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  u16 port_ = 0;
  std::string output_;
};
