// The access-point state file: the identity as a small JSON object of seven strings, read when a
// connection is made and written whenever the identity changes.
//
// A save writes a new private file beside the old one, renames it over and syncs the folder, so
// that a crash or a full disk leaves either file whole: a half-written one would lose the key and
// the token.
#include "ap_conn+posix.h"

#include "zv/err.h"
#include "zv/fmt.h"
#include "zv/write_all.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

namespace zv {

namespace {

constexpr u64 kPathMax = 1024;
constexpr u64 kReadChunk = 1024;
constexpr mode_t kDirMode = 0755;
constexpr char kTempSuffix[] = ".XXXXXX";
constexpr u8 kLastControlByte = 0x1f;

struct StringField {
  const char* key;
  ZVStr ConnAuthState::*field;
};

// Read in this order; the token is read apart, as hex.
const StringField kStringFields[] = {
    {"email", &ConnAuthState::email},
    {"instance_name", &ConnAuthState::instanceName},
    {"instance_id", &ConnAuthState::instanceId},
    {"instance_key_pem", &ConnAuthState::instanceKeyPem},
    {"ca_cert_pem", &ConnAuthState::caCertPem},
    {"instance_cert_pem", &ConnAuthState::instanceCertPem},
};

bool Append(ZVAnyArray* buf, const void* bytes, u64 length) {
  return length == 0 || ZVAnyArrayInsert(buf, 1, &gZVMemGPA, buf->len, bytes, length);
}

bool AppendText(ZVAnyArray* buf, const char* text) {
  return Append(buf, text, strlen(text));
}

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* SkipSpace(const char* p) {
  while (IsJsonSpace(*p))
    p++;
  return p;
}

i32 HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// After a backslash: the byte an escape stands for, and how many characters it took; 0 for an
// escape the writer never makes.
u32 Unescape(const char* p, u8* byte) {
  switch (*p) {
  case '"':
  case '/':
  case '\\':
    *byte = (u8)*p;
    return 1;
  case 'n':
    *byte = '\n';
    return 1;
  case 'r':
    *byte = '\r';
    return 1;
  case 't':
    *byte = '\t';
    return 1;
  case 'u': {
    // Only the control bytes the writer escapes this way.
    u32 value = 0;
    for (u32 i = 1; i <= 4; i++) {
      i32 digit = HexValue(p[i]);
      if (digit < 0) return 0;
      value = value * 16 + (u32)digit;
    }
    if (value > kLastControlByte) return 0;
    *byte = (u8)value;
    return 5;
  }
  default:
    return 0;
  }
}

// The string whose opening quote is at *p; *p moves past its closing quote. Its bytes are decoded
// onto value when one is given, else only stepped over: a bad escape is reported by the read of
// its own key.
i32 ReadString(const char** p, ZVAnyArray* value) {
  const char* at = *p;
  if (*at != '"') return ZVSysErr_INVALID;
  at++;
  for (;;) {
    // Runs of plain bytes are copied at once.
    u64 run = strcspn(at, "\"\\");
    if (value && !Append(value, at, run)) return ZVSysErr_NO_MEM;
    at += run;
    if (*at == '"') break;
    if (*at == 0 || at[1] == 0) return ZVSysErr_INVALID;
    if (!value) {
      at += 2;
      continue;
    }
    u8 byte;
    u32 taken = Unescape(at + 1, &byte);
    if (taken == 0) return ZVSysErr_INVALID;
    if (!Append(value, &byte, 1)) return ZVSysErr_NO_MEM;
    at += 1 + taken;
  }
  *p = at + 1;
  return 0;
}

// Moves *p past the member at *p, decoding its value onto value when its name is key (*found).
// Names are read whole, so a value that holds a quoted name is never taken for that name.
i32 ReadMember(const char** p, const char* key, ZVAnyArray* value, bool* found) {
  ZVAnyArray name = {};
  i32 r = ReadString(p, &name);
  *found = r == 0 && name.len == strlen(key) && memcmp(name.ptr, key, name.len) == 0;
  ZVAnyArrayFree(&name, 1, &gZVMemGPA);
  if (r != 0) return r;
  *p = SkipSpace(*p);
  if (**p != ':') return ZVSysErr_INVALID;
  *p = SkipSpace(*p + 1);
  return ReadString(p, *found ? value : nullptr);
}

// The file's text with a NUL after it; *missing when there is no file.
i32 ReadFile(APConn* conn, ZVAnyArray* text, bool* missing) {
  const char* path = conn->statePath.ptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    *missing = err == ENOENT;
    if (*missing) return 0;
    return APConnSetErrorfLocked(conn, ZVSysErrOfErrno(err), "open(%s): %s", path, strerror(err));
  }
  u8 chunk[kReadChunk];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return APConnSetErrorfLocked(conn, ZVSysErrOfErrno(err), "read(%s): %s", path, strerror(err));
    }
    if (n == 0) break;
    if (!Append(text, chunk, (u64)n)) {
      close(fd);
      return APConnSetErrorfLocked(conn, ZVSysErr_NO_MEM, "state file OOM");
    }
  }
  close(fd);
  const char terminator = 0;
  if (!Append(text, &terminator, 1))
    return APConnSetErrorfLocked(conn, ZVSysErr_NO_MEM, "state file terminator OOM");
  return 0;
}

i32 ParseState(APConn* conn, const char* json) {
  const char* path = conn->statePath.ptr;
  for (const StringField& f : kStringFields) {
    if (i32 r = JsonExtractString(json, f.key, &(conn->authState.*f.field)))
      return APConnSetErrorfLocked(conn, r, "invalid state file %s", path);
  }
  ZVStr hex = {};
  i32 r = JsonExtractString(json, "auth_token_hex", &hex);
  if (r == 0 && hex.len) r = HexDecode(&conn->authState.authToken, hex.ptr, hex.len);
  ZVMemFree(&gZVMemGPA, hex.ptr);
  if (r) return APConnSetErrorfLocked(conn, r, "invalid auth token in %s", path);
  return 0;
}

// Every folder on the way to the state file, 0755; the ones that exist stay as they are.
i32 MakeFolders(APConn* conn) {
  const char* path = conn->statePath.ptr;
  const char* slash = strrchr(path, '/');
  if (!slash || slash == path) return 0;
  u64 length = (u64)(slash - path);
  if (length >= kPathMax)
    return APConnSetErrorfLocked(conn, ZVSysErr_NAME_TOO_LONG, "mkdirs(%s)", path);
  char folder[kPathMax];
  memcpy(folder, path, length);
  folder[length] = 0;
  for (u64 i = 1; i <= length; i++) {
    if (i < length && folder[i] != '/') continue;
    folder[i] = 0;
    int made = mkdir(folder, kDirMode);
    int err = errno;
    if (i < length) folder[i] = '/';
    if (made != 0 && err != EEXIST)
      return APConnSetErrorfLocked(conn, ZVSysErrOfErrno(err), "mkdirs(%s)", path);
  }
  return 0;
}

bool BuildState(const ConnAuthState* s, ZVAnyArray* json) {
  ZVAnyArray tokenHex = {};
  bool ok = ZVBufAppendHex(&tokenHex, &gZVMemGPA, s->authToken.ptr, s->authToken.len);
  bool first = true;
  ok = ok && AppendText(json, "{\n") &&
       JsonAppendField(json, &first, "email", s->email.ptr, s->email.len) &&
       JsonAppendField(json, &first, "instance_name", s->instanceName.ptr, s->instanceName.len) &&
       JsonAppendField(json, &first, "instance_id", s->instanceId.ptr, s->instanceId.len) &&
       JsonAppendField(json, &first, "auth_token_hex", tokenHex.ptr, tokenHex.len) &&
       JsonAppendField(json, &first, "instance_key_pem", s->instanceKeyPem.ptr,
                       s->instanceKeyPem.len) &&
       JsonAppendField(json, &first, "ca_cert_pem", s->caCertPem.ptr, s->caCertPem.len) &&
       JsonAppendField(json, &first, "instance_cert_pem", s->instanceCertPem.ptr,
                       s->instanceCertPem.len) &&
       AppendText(json, "\n}\n");
  ZVAnyArrayFree(&tokenHex, 1, &gZVMemGPA);
  return ok;
}

// A rename reaches the disk only with the folder that holds the name: until the folder is synced,
// a crash can bring back the old file, or none, after the save reported success.
i32 SyncFolder(const char* path) {
  const char* slash = strrchr(path, '/');
  char folder[kPathMax] = ".";
  if (slash) {
    u64 length = slash == path ? 1 : (u64)(slash - path); // the folder was made, so it fits
    memcpy(folder, path, length);
    folder[length] = 0;
  }
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ZVSysErrOfErrno(errno);
  i32 r = fsync(fd) == 0 ? 0 : ZVSysErrOfErrno(errno);
  close(fd);
  return r;
}

// The text into a new private file beside the state file, synced, then renamed over it and the
// rename synced.
i32 ReplaceFile(APConn* conn, const ZVAnyArray* json) {
  const char* path = conn->statePath.ptr;
  char temp[kPathMax + sizeof kTempSuffix];
  ZVSnprintf(temp, sizeof temp, "%s%s", path, kTempSuffix);
  int fd = mkostemp(temp, O_CLOEXEC); // mode 0600
  if (fd < 0) {
    int err = errno;
    return APConnSetErrorfLocked(conn, ZVSysErrOfErrno(err), "open(%s): %s", path, strerror(err));
  }
  i32 r = ZVWriteAll(fd, json->ptr, json->len);
  if (r == 0 && fsync(fd) != 0) r = ZVSysErrOfErrno(errno);
  if (close(fd) != 0 && r == 0) r = ZVSysErrOfErrno(errno);
  if (r == 0 && rename(temp, path) != 0) r = ZVSysErrOfErrno(errno);
  if (r != 0)
    unlink(temp);
  else
    r = SyncFolder(path);
  if (r == 0) return 0;
  return APConnSetErrorfLocked(conn, r, "write(%s)", path);
}

} // namespace

i32 JsonExtractString(const char* json, const char* key, ZVStr* out) {
  const char* p = SkipSpace(json);
  if (*p == 0) return 0; // an empty file holds no identity
  if (*p != '{') return ZVSysErr_INVALID;
  p = SkipSpace(p + 1);
  if (*p == '}') return 0;
  ZVAnyArray value = {};
  bool found = false;
  i32 result = 0;
  for (;;) {
    result = ReadMember(&p, key, &value, &found);
    if (result != 0 || found) break;
    p = SkipSpace(p);
    if (*p == '}') break;
    if (*p != ',') {
      result = ZVSysErr_INVALID;
      break;
    }
    p = SkipSpace(p + 1);
  }
  if (result == 0 && found && !ZVStrAssignFromSlice(out, &gZVMemGPA, value.ptr, value.len))
    result = ZVSysErr_NO_MEM;
  ZVAnyArrayFree(&value, 1, &gZVMemGPA);
  return result;
}

bool JsonAppendField(ZVAnyArray* buf, bool* first, const char* key, const void* value, u64 length) {
  static const char kHex[] = "0123456789abcdef";
  if (!*first && !AppendText(buf, ",\n")) return false;
  *first = false;
  if (!AppendText(buf, "    \"") || !AppendText(buf, key) || !AppendText(buf, "\": \""))
    return false;
  const u8* bytes = (const u8*)value;
  u64 plain = 0; // the start of the run of bytes written as they are
  for (u64 i = 0; i < length; i++) {
    u8 c = bytes[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (!Append(buf, bytes + plain, i - plain)) return false;
    plain = i + 1;
    char escape[6] = {'\\', (char)c};
    u64 escapeLen = 2;
    if (c == '\t') {
      escape[1] = 't';
    } else if (c == '\n') {
      escape[1] = 'n';
    } else if (c == '\r') {
      escape[1] = 'r';
    } else if (c < 0x20) {
      memcpy(escape + 1, "u00", 3);
      escape[4] = kHex[c >> 4];
      escape[5] = kHex[c & 15];
      escapeLen = 6;
    }
    if (!Append(buf, escape, escapeLen)) return false;
  }
  return Append(buf, bytes + plain, length - plain) && AppendText(buf, "\"");
}

i32 HexDecode(ZVStr* out, const char* hex, u64 length) {
  if (length % 2) return ZVSysErr_INVALID;
  u8* bytes = (u8*)ZVMemAlloc(&gZVMemGPA, length / 2 + 1, 0);
  if (!bytes) return ZVSysErr_NO_MEM;
  for (u64 i = 0; i < length; i += 2) {
    i32 high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      ZVMemFree(&gZVMemGPA, bytes);
      return ZVSysErr_INVALID;
    }
    bytes[i / 2] = (u8)(high << 4 | low);
  }
  bool stored = ZVStrAssignFromSlice(out, &gZVMemGPA, bytes, length / 2);
  ZVMemFree(&gZVMemGPA, bytes);
  return stored ? 0 : ZVSysErr_NO_MEM;
}

void ConnAuthStateFree(ConnAuthState* state) {
  for (ZVStr* s : {&state->email, &state->instanceName, &state->instanceId, &state->authToken,
                   &state->instanceKeyPem, &state->caCertPem, &state->instanceCertPem}) {
    ZVMemFree(&gZVMemGPA, s->ptr);
    *s = {};
  }
}

i32 APConnLoadStateLocked(APConn* conn) {
  ZVAnyArray text = {};
  bool missing = false;
  i32 r = ReadFile(conn, &text, &missing);
  if (r == 0 && !missing) r = ParseState(conn, (const char*)text.ptr);
  ZVAnyArrayFree(&text, 1, &gZVMemGPA);
  return r;
}

i32 APConnSaveStateLocked(APConn* conn) {
  if (i32 r = MakeFolders(conn)) return r;
  ZVAnyArray json = {};
  i32 r = BuildState(&conn->authState, &json)
              ? ReplaceFile(conn, &json)
              : APConnSetErrorfLocked(conn, ZVSysErr_NO_MEM, "state save OOM");
  ZVAnyArrayFree(&json, 1, &gZVMemGPA);
  if (r == 0) conn->dirty = 0;
  return r;
}

} // namespace zv
