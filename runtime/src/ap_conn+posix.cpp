// The access-point connections' registry: finding or making the connection of a thread, key and
// server address, its configuration from the environment, its identity from the state file, and
// the close of every live connection when the process exits.
#include "ap_conn+posix.h"

#include "env.h"
#include "homedir+posix.h"
#include "thread.h"
#include "zv/err.h"
#include "zv/fmt.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#ifndef ZV_AP_DEFAULT_HOST
#error "the build names the default access-point host (ZV_AP_DEFAULT_HOST)"
#endif

namespace zv {

const char kAPConnDefaultHost[] = ZV_AP_DEFAULT_HOST;

namespace {

// Longest address built from the environment, and also how many address bytes go into the state
// file's name.
constexpr u64 kAddressMax = 255;
constexpr u64 kPathMax = 1024;
// Size of the host name buffer, which also caps how many host name bytes reach the instance name.
constexpr u64 kHostNameBuffer = 127;

// One mutex guards both fields. Connections are only ever appended, so a pointer stays valid for
// the life of the process and the exit hook can walk every one.
struct APConnRegistry {
  ZVMutex mutex;
  ZVAnyArray conns; // APConn*, never removed
  bool exitCloseInstalled;
};

APConnRegistry gAPConnRegistry;

// The caller holds the registry mutex and passes i below conns.len.
APConn* RegisteredAt(u64 i) {
  return ((APConn**)gAPConnRegistry.conns.ptr)[i];
}

// Bytes a file name or an instance name keeps as they are.
bool IsPlainByte(u8 c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '_' || c == '-';
}

bool SameBytes(const ZVStr* s, const u8* bytes, u64 length) {
  return ZVMemEq(s->ptr, s->len, bytes, length);
}

// The address as given, or the default one: ZV_AP_HOST (else the default host), ':', ZV_AP_PORT
// (else 443).
i32 EffectiveAddress(const u8* address, u64 length, ZVStr* out) {
  if (length) {
    *out = ZVStrFromSlice(&gZVMemGPA, address, length);
    return out->ptr ? 0 : ZVSysErr_NO_MEM;
  }
  const char* host = RTEnvGet("ZV_AP_HOST");
  const char* port = RTEnvGet("ZV_AP_PORT");
  if (!host) host = kAPConnDefaultHost;
  if (!port) port = "443";
  char text[kAddressMax + 1];
  // With no address given the text is built from the environment, e.g. nothing set gives the
  // default host, a colon and 443. A count above kAddressMax means the text was cut short, and a
  // cut address is refused as NAME_TOO_LONG rather than used.
  i32 n = ZVSnprintf(text, sizeof text, "%s:%s", host, port);
  if (n < 1 || (u64)n > kAddressMax) return ZVSysErr_NAME_TOO_LONG;
  *out = ZVStrFromSlice(&gZVMemGPA, text, (u64)n);
  return out->ptr ? 0 : ZVSysErr_NO_MEM;
}

// "host:port" split at its last colon, or "[host]:port"; INVALID when either part is missing.
i32 SplitAddress(const ZVStr* address, ZVStr* host, ZVStr* port) {
  const char* text = address->ptr;
  u64 length = address->len;
  if (length == 0) return ZVSysErr_INVALID;
  u64 hostAt, hostEnd, portAt;
  if (text[0] == '[') {
    const char* close = (const char*)memchr(text, ']', length);
    if (!close) return ZVSysErr_INVALID;
    hostAt = 1;
    hostEnd = (u64)(close - text);
    portAt = hostEnd + 2;
    // hostEnd == 1 rejects "[]". portAt > length - 1 requires at least one port byte after "]:",
    // e.g. "[::1]:8443" gives host "::1" and port "8443", while "[::1]:" is INVALID.
    if (hostEnd == 1 || portAt > length - 1 || text[hostEnd + 1] != ':') return ZVSysErr_INVALID;
  } else {
    const char* colon = (const char*)memrchr(text, ':', length);
    // Without brackets the last colon splits, so ":443" and "host:" are INVALID, and "::1:443"
    // gives host "::1" and port "443".
    if (!colon || colon == text || (u64)(colon - text) == length - 1) return ZVSysErr_INVALID;
    hostAt = 0;
    hostEnd = (u64)(colon - text);
    portAt = hostEnd + 1;
  }
  *host = ZVStrFromSlice(&gZVMemGPA, text + hostAt, hostEnd - hostAt);
  *port = ZVStrFromSlice(&gZVMemGPA, text + portAt, length - portAt);
  // On NO_MEM the copy that did succeed stays in host or port, and FreeRecord releases it with the
  // record.
  return host->ptr && port->ptr ? 0 : ZVSysErr_NO_MEM;
}

i32 CopyText(ZVStr* out, const char* text) {
  *out = ZVStrFromSlice(&gZVMemGPA, text, strlen(text));
  return out->ptr ? 0 : ZVSysErr_NO_MEM;
}

// ZV_AP_SNI, else "localhost" for a loopback host, else the host.
i32 ServerName(APConn* conn) {
  if (const char* sni = RTEnvGet("ZV_AP_SNI")) return CopyText(&conn->sni, sni);
  if (APConnIsLoopbackHost(&conn->host)) return CopyText(&conn->sni, "localhost");
  return CopyText(&conn->sni, conn->host.ptr);
}

// ZV_AP_STATE_FILE, else a file under the home directory named by the address and the key.
i32 StatePath(APConn* conn) {
  // For address "a.b:443" and key 0x2a the default path is
  // "<home>/.zorvan/ap/a.b_443-000000000000002a.json": bytes that are not plain become '_', and
  // the address is clipped to kAddressMax bytes.
  char path[kPathMax];
  i32 n;
  if (const char* chosen = RTEnvGet("ZV_AP_STATE_FILE")) {
    n = ZVSnprintf(path, sizeof path, "%s", chosen);
  } else {
    char safe[kAddressMax + 1];
    u64 length = conn->address.len < kAddressMax ? conn->address.len : kAddressMax;
    for (u64 i = 0; i < length; i++)
      safe[i] = IsPlainByte((u8)conn->address.ptr[i]) ? conn->address.ptr[i] : '_';
    safe[length] = 0;
    n = ZVSnprintf(path, sizeof path, "%s/.zorvan/ap/%s-%016llx.json", HomeDir(), safe,
                   (unsigned long long)conn->namespaceKey);
  }
  // A count of kPathMax or more means the path was truncated, so it is refused.
  if (n < 1 || (u64)n >= kPathMax) return ZVSysErr_NAME_TOO_LONG;
  return CopyText(&conn->statePath, path);
}

i32 InstanceName(APConn* conn) {
  // The environment's name overrides even one loaded from the state file; otherwise a loaded name
  // is kept, and only an empty one is derived from the host name.
  if (const char* chosen = RTEnvGet("ZV_AP_INSTANCE_NAME"))
    return ZVStrAssignFromSlice(&conn->authState.instanceName, &gZVMemGPA, chosen, strlen(chosen))
               ? 0
               : ZVSysErr_NO_MEM;
  if (conn->authState.instanceName.len) return 0;
  char hostName[kHostNameBuffer] = {};
  if (gethostname(hostName, sizeof hostName) != 0) hostName[0] = 0;
  // gethostname may fill the buffer without a terminating NUL, so the last byte is forced to zero.
  hostName[sizeof hostName - 1] = 0;
  ZVMemFree(&gZVMemGPA, conn->authState.instanceName.ptr);
  return APConnDefaultInstanceName(hostName, &conn->authState.instanceName) ? 0 : ZVSysErr_NO_MEM;
}

i32 InstanceKey(APConn* conn) {
  // A key is generated only when the state file supplied none; dirty then makes Configure save it.
  // An INVALID from generation is recorded on the connection with the failing step's text.
  if (conn->authState.instanceKeyPem.len) return 0;
  ZVMemFree(&gZVMemGPA, conn->authState.instanceKeyPem.ptr);
  conn->authState.instanceKeyPem = {};
  const char* step = "";
  i32 r = APConnGenerateKeyPem(&conn->authState.instanceKeyPem, &step);
  if (r == ZVSysErr_INVALID) return APConnSetErrorfLocked(conn, r, "%s", step);
  if (r) return r;
  conn->dirty = 1;
  return 0;
}

void FreeRecord(APConn* conn) {
  for (ZVStr* s : {&conn->address, &conn->host, &conn->port, &conn->sni, &conn->statePath,
                   &conn->rootCertPath})
    ZVMemFree(&gZVMemGPA, s->ptr);
  ConnAuthStateFree(&conn->authState);
  ZVMemFree(&gZVMemGPA, conn);
}

// Steps after the record exists; an error leaves it to the caller to free.
i32 Configure(APConn* conn, const u8* address, u64 length) {
  if (i32 r = EffectiveAddress(address, length, &conn->address)) return r;
  if (i32 r = SplitAddress(&conn->address, &conn->host, &conn->port)) return r;
  if (i32 r = ServerName(conn)) return r;
  if (i32 r = StatePath(conn)) return r;
  if (i32 r = APConnLoadStateLocked(conn)) return r;
  if (i32 r = InstanceName(conn)) return r;
  if (i32 r = InstanceKey(conn)) return r;
  if (conn->dirty) {
    if (i32 r = APConnSaveStateLocked(conn)) return r;
  }
  const char* roots = RTEnvGet("ZV_AP_ROOT_CERT");
  // Only a server on this machine may be trusted through a file of the user's choosing.
  if (roots && APConnIsLoopbackHost(&conn->host)) {
    if (i32 r = CopyText(&conn->rootCertPath, roots)) return r;
  }
  conn->auth = conn->authState.authToken.len ? APConnAuth_TOKEN : APConnAuth_NO_TOKEN;
  conn->state = APConnState_IDLE;
  return 0;
}

APConn* FindLocked(SysThread* owner, const u8* address, u64 length, u64 namespaceKey) {
  for (u64 i = 0; i < gAPConnRegistry.conns.len; i++) {
    APConn* conn = RegisteredAt(i);
    if (conn->ownerThread == owner && conn->namespaceKey == namespaceKey &&
        SameBytes(&conn->address, address, length))
      return conn;
  }
  return nullptr;
}

bool RegisterLocked(APConn* conn) {
  APConnRegistry* reg = &gAPConnRegistry;
  if (!ZVAnyArrayInsert(&reg->conns, sizeof conn, &gZVMemGPA, reg->conns.len, &conn, 1))
    return false;
  // If atexit fails the flag stays false and the next registration tries again.
  if (!reg->exitCloseInstalled) reg->exitCloseInstalled = atexit(APConnCloseAllForProcessExit) == 0;
  return true;
}

} // namespace

bool APConnIsLoopbackHost(const ZVStr* host) {
  for (const char* loopback : {"localhost", "127.0.0.1", "::1"})
    if (ZVMemEq(host->ptr, host->len, loopback, strlen(loopback))) return true;
  return false;
}

// Example: host name "my host" gives "runtime-my-host", and an empty one gives "runtime-apclient".
// At most kHostNameBuffer host bytes are kept.
bool APConnDefaultInstanceName(const char* hostName, ZVStr* out) {
  constexpr char kPrefix[] = "runtime-";
  u64 length = strlen(hostName);
  if (length == 0) {
    *out = ZVStrFromSlice(&gZVMemGPA, "runtime-apclient", strlen("runtime-apclient"));
    return out->ptr != nullptr;
  }
  char name[sizeof kPrefix + kHostNameBuffer];
  memcpy(name, kPrefix, sizeof kPrefix - 1);
  for (u64 i = 0; i < length && i < kHostNameBuffer; i++)
    name[sizeof kPrefix - 1 + i] = IsPlainByte((u8)hostName[i]) ? hostName[i] : '-';
  u64 total = sizeof kPrefix - 1 + (length < kHostNameBuffer ? length : kHostNameBuffer);
  *out = ZVStrFromSlice(&gZVMemGPA, name, total);
  return out->ptr != nullptr;
}

i32 SysAPConnAcquire(SysThread* owner, const u8* address, u64 length, u64 namespaceKey,
                     APConn** connOut) {
  ZVExpectNotNull(connOut);
  // The registry lock is held through lookup and through Configure, including its state file and
  // key work, so two callers asking for the same connection cannot both create one.
  ZVMutexGuard lock(&gAPConnRegistry.mutex);
  ZVStr effective = {};
  if (i32 r = EffectiveAddress(address, length, &effective)) return r;
  APConn* found = FindLocked(owner, (const u8*)effective.ptr, effective.len, namespaceKey);
  ZVMemFree(&gZVMemGPA, effective.ptr);
  if (found) {
    *connOut = found;
    return 0;
  }
  APConn* conn = (APConn*)ZVMemAllocz(&gZVMemGPA, sizeof(APConn));
  if (!conn) return ZVSysErr_NO_MEM;
  conn->ownerThread = owner;
  conn->platform.fd = -1;
  conn->controlStreamId = -1;
  conn->namespaceKey = namespaceKey;
  // The original address is passed, not effective: Configure derives the effective address again
  // for the record.
  i32 r = Configure(conn, address, length);
  if (r == 0 && !RegisterLocked(conn)) r = ZVSysErr_NO_MEM;
  if (r) {
    FreeRecord(conn);
    return r;
  }
  // Tasks are posted to the owner for as long as the connection lives, which is for good.
  SysObjectRetain(&owner->object);
  *connOut = conn;
  return 0;
}

// Runs from atexit. The registry mutex is taken before each connection's mutex, and a close is
// sent only to connections that still have a live cnx and are not already disconnected.
void APConnCloseAllForProcessExit(void) {
  ZVMutexGuard lock(&gAPConnRegistry.mutex);
  for (u64 i = 0; i < gAPConnRegistry.conns.len; i++) {
    APConn* conn = RegisteredAt(i);
    ZVMutexGuard connLock(&conn->mutex);
    if (conn->platform.cnx && !conn->disconnected) APConnSendCloseLocked(conn);
  }
}

} // namespace zv
