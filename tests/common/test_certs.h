// Certificates for the TLS, DTLS and QUIC tests, made once per test process with the openssl
// command in a fresh temporary folder, which goes when the process exits. ECDSA P-256 keys keep
// that quick; GnuTLS, OpenSSL and Go all take what is made here.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

struct TestCerts {
  std::string dir;
  std::string ca, caKey;               // the test CA
  std::string otherCa;                 // a second CA that signed nothing the peers use
  std::string server, serverKey;       // by the test CA: localhost, 127.0.0.1 and ::1
  std::string wrongName, wrongNameKey; // by the test CA: other.invalid only
  std::string caPem;                   // the test CA's PEM text
};

namespace test_certs {

// Runs a program (found on PATH) with its output appended to logPath; its exit status, or -1
// when it could not run or was killed.
inline int Run(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The extensions of each kind of certificate, named by the openssl commands below.
inline const char* const kConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[wrong_name]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.invalid
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

struct Maker {
  std::string dir, config, log;

  void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    if (Run(args, log) == 0) return;
    std::string command;
    for (const std::string& arg : args)
      command += " " + arg;
    fprintf(stderr, "test certificates: failed:%s\n%s", command.c_str(), ReadText(log).c_str());
    abort();
  }

  std::string Key(const std::string& name) {
    std::string path = dir + "/" + name + ".key";
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
    return path;
  }

  std::string Ca(const std::string& name, const std::string& key, const std::string& cn) {
    std::string path = dir + "/" + name + ".pem";
    Openssl({"req", "-x509", "-new", "-config", config, "-extensions", "ca", "-key", key, "-subj",
             "/CN=" + cn, "-days", "3", "-sha256", "-out", path});
    return path;
  }

  std::string Leaf(const std::string& name, const std::string& key, const std::string& cn,
                   const std::string& serial, const TestCerts& certs) {
    std::string request = dir + "/" + name + ".csr", path = dir + "/" + name + ".pem";
    Openssl({"req", "-new", "-config", config, "-key", key, "-subj", "/CN=" + cn, "-out", request});
    Openssl({"x509", "-req", "-in", request, "-CA", certs.ca, "-CAkey", certs.caKey, "-set_serial",
             serial, "-days", "3", "-sha256", "-extfile", config, "-extensions", name, "-out",
             path});
    return path;
  }
};

inline TestCerts Make() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv-test-certs-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("test certificates: mkdtemp");
    abort();
  }
  Maker maker = {pattern, pattern + "/openssl.cnf", pattern + "/openssl.log"};
  std::ofstream(maker.config) << kConfig;
  TestCerts certs;
  certs.dir = maker.dir;
  certs.caKey = maker.Key("ca");
  certs.ca = maker.Ca("ca", certs.caKey, "zv test CA");
  certs.otherCa = maker.Ca("other_ca", maker.Key("other_ca"), "zv other test CA");
  certs.serverKey = maker.Key("server");
  certs.server = maker.Leaf("server", certs.serverKey, "localhost", "2", certs);
  certs.wrongNameKey = maker.Key("wrong_name");
  certs.wrongName = maker.Leaf("wrong_name", certs.wrongNameKey, "other.invalid", "3", certs);
  certs.caPem = ReadText(certs.ca);
  return certs;
}

// Removes the folder at exit, in the process that made it only: a forked child that exits must
// not take the certificates from under its parent.
struct Holder {
  TestCerts certs = Make();
  pid_t owner = getpid();
  ~Holder() {
    if (getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(certs.dir, ignored);
  }
};

} // namespace test_certs

// Made on first use; aborts the process when the openssl command fails.
inline const TestCerts& TestCertsGet() {
  static test_certs::Holder holder;
  return holder.certs;
}
