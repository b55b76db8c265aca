// Access-point tests: a temporary home for the process, the AP environment variables cleared
// around each test, bare connection records for the state file, and connections looked at under
// their mutex.
#pragma once

#include "io_support.h"
#include "ap_conn+posix.h"
#include "homedir+posix.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

using namespace zv;

// HOME is read once per process: one temporary home serves every test of the process. The real
// home is never touched.
inline const std::string& ApTestHome() {
  static TempDir home;
  static bool set = (setenv("HOME", home.path.c_str(), 1), true);
  (void)set;
  return home.path;
}

constexpr const char* kApEnvironment[] = {
    "ZV_AP_HOST",          "ZV_AP_PORT",      "ZV_AP_SNI",   "ZV_AP_STATE_FILE",
    "ZV_AP_INSTANCE_NAME", "ZV_AP_ROOT_CERT", "ZV_AP_EMAIL",
};

inline void ClearApEnvironment() {
  for (const char* name : kApEnvironment)
    unsetenv(name);
}

// A namespace key no other test of the process uses, so that state files never meet.
inline u64 FreshNamespaceKey() {
  static u64 next = 0x5e55100000000000ull ^ ((u64)getpid() << 16);
  return next++;
}

inline std::string Text(const ZVStr& s) {
  return std::string(s.ptr ? s.ptr : "", s.len);
}

inline std::string FileText(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    text.append(buf, n);
  fclose(f);
  return text;
}

inline mode_t FileMode(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A connection record that belongs to no registry: the state file alone.
struct BareConn {
  APConn conn = {};
  explicit BareConn(const std::string& statePath) {
    conn.statePath = ZVStrFromSlice(&gZVMemGPA, statePath.data(), statePath.size());
    conn.platform.fd = -1;
    conn.controlStreamId = -1;
  }
  ~BareConn() {
    ConnAuthStateFree(&conn.authState);
    ZVMemFree(&gZVMemGPA, conn.statePath.ptr);
  }
  BareConn(const BareConn&) = delete;
  BareConn& operator=(const BareConn&) = delete;
  void Set(ZVStr ConnAuthState::*field, const std::string& value) {
    ZVStrAssignFromSlice(&(conn.authState.*field), &gZVMemGPA, value.data(), value.size());
  }
  std::string Get(ZVStr ConnAuthState::*field) const { return Text(conn.authState.*field); }
  i32 Save() { return APConnSaveStateLocked(&conn); }
  i32 Load() { return APConnLoadStateLocked(&conn); }
  std::string Error() const { return conn.errorMessage; }
};

// What a test reads of a live connection, under its mutex.
struct ConnView {
  i32 state, errorCode, auth;
  u8 started;
  u64 reconnectAt, backoff, timer;
  std::string error;
};

inline ConnView ViewOf(APConn* conn) {
  ZVMutexGuard lock(&conn->mutex);
  return ConnView{conn->state,       conn->errorCode, conn->auth,           conn->started,
                  conn->reconnectAt, conn->backoff,   conn->platform.timer, conn->errorMessage};
}

// The seven fields of the state file, in its order.
struct ApField {
  const char* key;
  ZVStr ConnAuthState::*field;
};
constexpr ApField kApFields[] = {
    {"email", &ConnAuthState::email},
    {"instance_name", &ConnAuthState::instanceName},
    {"instance_id", &ConnAuthState::instanceId},
    {"auth_token_hex", &ConnAuthState::authToken},
    {"instance_key_pem", &ConnAuthState::instanceKeyPem},
    {"ca_cert_pem", &ConnAuthState::caCertPem},
    {"instance_cert_pem", &ConnAuthState::instanceCertPem},
};
