// Time on Linux: the monotonic clock on CLOCK_BOOTTIME (it keeps counting while the machine
// sleeps), the wall clock, and the system time zone: TZ, else the localtime link, else the
// timezone file, else UTC, with changes noticed by inotify on the configuration folder.
#include "objects/clock.h"

#include "handle.h"
#include "rt_panic.h"
#include "runloop.h"
#include "syscall_table.h"
#include "zv/err.h"
#include "zv/mutex.h"
#include "zv/panic.h"
#include "zv/tz.h"

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace zv {

namespace {

u64 gClockBase;
// CLOCK_BOOTTIME less CLOCK_MONOTONIC, as last taken up.
std::atomic<u64> gMonotonicToBoot;
constexpr u64 kClockPartedNs = 1000000;

u64 BootTimeNs() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

u64 MonotonicToBootNow() {
  timespec monotonic;
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  return BootTimeNs() - ((u64)monotonic.tv_sec * 1000000000ull + (u64)monotonic.tv_nsec);
}

// Taken before any guest code runs, so the first reading after start-up is small.
__attribute__((constructor(101))) void ClockInit() {
  timespec ts;
  int r = clock_getres(CLOCK_BOOTTIME, &ts);
  ZVExpectMsg(r == 0, "clock");
  gClockBase = BootTimeNs();
  gMonotonicToBoot.store(MonotonicToBootNow());
}

// The zone name, rewritten in place on a change; readers take the shared side of the lock so
// they never see a half-written name.
ZVMutex gZoneLock;
char gZoneName[64] = "UTC";
char gConfigDir[PATH_MAX] = "/etc";

// One watch per process, on a thread's run loop or on the UI loop.
int gZoneWatchFd = -1;
SysThreadIOWatcher gZoneWatcher;

// The zone's name from a path such as /usr/share/zoneinfo/Europe/Berlin. The database's posix/
// and right/ folders hold the zones again under the same names.
const char* ZoneOfPath(const char* path) {
  const char* at = strstr(path, "zoneinfo/");
  const char* name = at ? at + strlen("zoneinfo/") : path;
  for (const char* folder : {"posix/", "right/"}) {
    if (strncmp(name, folder, strlen(folder)) == 0) return name + strlen(folder);
  }
  return name;
}

// A name that is empty or does not fit with its zero byte is no name of a zone: UTC stands in
// rather than a cut one.
void CopyName(char out[64], const char* name, size_t len) {
  if (len == 0 || len > 63) {
    name = "UTC";
    len = 3;
  }
  memcpy(out, name, len);
  memset(out + len, 0, 64 - len);
}

// The zone a file stands for: the name of its path when that lies in the database, else of the
// path its chain of links leads to. Only links are read, never a file, so any path is safe to
// look at. A file that is no link into the database names nothing, also a copy of a zone: the
// name could only come from comparing it with every file of the database.
bool ZoneOfFile(const char* path, char out[64]) {
  constexpr int kMaxLinks = 40; // as many as the kernel follows in one lookup
  char at[PATH_MAX], target[PATH_MAX];
  if (snprintf(at, sizeof at, "%s", path) >= (int)sizeof at) return false;
  for (int links = 0;; links++) {
    // A link in a zoneinfo folder whose name is no zone (localtime, posixrules) leads on to one.
    const char* name = strstr(at, "zoneinfo/") ? ZoneOfPath(at) : nullptr;
    if (name && ZVTimeZoneOfName(name).id != 0) {
      CopyName(out, name, strlen(name));
      return true;
    }
    ssize_t n = links < kMaxLinks ? readlink(at, target, sizeof target - 1) : -1;
    if (n <= 0 && name) {
      CopyName(out, name, strlen(name));
      return true;
    }
    if (n <= 0) return false;
    target[n] = 0;
    // A relative target starts from the link's folder.
    const char* slash = strrchr(at, '/');
    size_t folder = target[0] != '/' && slash ? (size_t)(slash - at) + 1 : 0;
    if (folder + (size_t)n >= sizeof at) return false;
    memcpy(at + folder, target, (size_t)n + 1);
  }
}

void ReadSystemZone(char out[64]) {
  if (const char* tz = getenv("TZ"); tz && tz[0]) {
    if (tz[0] == ':') tz++; // ":" alone names no zone
    // A path names a file, which the C library reads as the zone, or as UTC when it holds none.
    if (tz[0] == '/') {
      if (!ZoneOfFile(tz, out)) CopyName(out, "UTC", 3);
      return;
    }
    const char* name = ZoneOfPath(tz);
    CopyName(out, name, strlen(name));
    return;
  }
  char path[PATH_MAX + 16];
  snprintf(path, sizeof path, "%s/localtime", gConfigDir);
  if (ZoneOfFile(path, out)) return;
  snprintf(path, sizeof path, "%s/timezone", gConfigDir);
  if (FILE* f = fopen(path, "re")) {
    char line[128] = {};
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    size_t len = strcspn(line, " \t\r\n");
    if (ok && len > 0) {
      CopyName(out, line, len);
      return;
    }
  }
  CopyName(out, "UTC", 3);
}

void ZoneWatchCallback(SysThreadIOWatcher* watcher, u32) {
  SysClockZoneWatchRead(watcher->fd);
}

} // namespace

u64 SysClockMonotonic(void) {
  return BootTimeNs() - gClockBase;
}

u64 SysClockFromSystemMonotonic(u64 ns) {
  u64 measured = MonotonicToBootNow();
  // The two clocks part only while the machine sleeps. Each measure is off by the time between
  // its two reads, which would put close times out of order, so a new one is taken up only when
  // the clocks have really parted.
  u64 offset = gMonotonicToBoot.load(std::memory_order_relaxed);
  if (measured > offset + kClockPartedNs || measured + kClockPartedNs < offset) {
    offset = measured;
    gMonotonicToBoot.store(offset, std::memory_order_relaxed);
  }
  u64 since = ns + offset;
  return since > gClockBase ? since - gClockBase : 0;
}

i64 SysDateNow(void) {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return ZVSysErrOfErrno(errno);
  i64 us = (i64)tv.tv_sec * 1000000 + tv.tv_usec;
  return us < 0 ? 0 : us;
}

void SysClockZoneWatchRead(int fd) {
  alignas(inotify_event) char buf[4096];
  bool relevant = false;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      inotify_event* ev = (inotify_event*)p;
      if (ev->len && (!strcmp(ev->name, "localtime") || !strcmp(ev->name, "timezone")))
        relevant = true;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  if (relevant) SysClockUpdateTimeZone(true);
}

void SysClockSetSystemConfigDir(const char* dir) {
  snprintf(gConfigDir, sizeof gConfigDir, "%s", dir);
}

void SysClockUpdateTimeZonePlatform(void) {
  char name[64];
  ReadSystemZone(name);
  {
    ZVMutexLock(&gZoneLock);
    memcpy(gZoneName, name, sizeof name);
    ZVMutexUnlock(&gZoneLock);
  }
  u32 id = ZVTimeZoneOfName(name).id;
  ZVTimeZoneSetDefault(ZVTimeZone{id < 2 ? 1 : id});
}

void SysClockUpdateTimeZone(bool announce) {
  char before[64];
  ZVMutexRLock(&gZoneLock);
  memcpy(before, gZoneName, sizeof before);
  ZVMutexRUnlock(&gZoneLock);
  SysClockUpdateTimeZonePlatform();
  if (!announce) return;
  ZVMutexRLock(&gZoneLock);
  bool changed = memcmp(before, gZoneName, sizeof before) != 0;
  ZVMutexRUnlock(&gZoneLock);
  if (changed) SysObjectUpdateState(SysClockGetDefault(), 0, 0, kSysClockSignalZoneChanged);
}

i32 SysClockZoneWatchOpen(void) {
  if (gZoneWatchFd >= 0) return ZVSysErr_ALREADY;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return ZVSysErrOfErrno(errno);
  if (inotify_add_watch(fd, gConfigDir, IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0) {
    i32 r = ZVSysErrOfErrno(errno);
    close(fd);
    return r;
  }
  gZoneWatchFd = fd;
  return fd;
}

i32 SysClockWatchTimeZone(SysThread* owner) {
  i32 fd = SysClockZoneWatchOpen();
  if (fd < 0) return fd;
  gZoneWatcher.fd = fd;
  gZoneWatcher.callback = ZoneWatchCallback;
  i32 r = SysThreadIOWatcherAdd(owner, &gZoneWatcher, SysIOEvent_READ);
  if (r < 0) {
    // Unwatched, the descriptor would only keep a later watch from being opened.
    close(fd);
    gZoneWatchFd = -1;
  }
  return r;
}

i32 SysClockReadInfo(SysThread*, SysHandle*, GuestValue infoValue) {
  ZVExpectMsg(GuestValueSize(infoValue) >= sizeof(ZVSysClockInfo), "info too small");
  ZVSysClockInfo* info = GuestValuePtr<ZVSysClockInfo>(infoValue);
  ZVMutexRLock(&gZoneLock);
  size_t len = strnlen(gZoneName, sizeof gZoneName);
  info->timeZoneNameLen = (u8)len;
  ZVExpect(info->timeZoneNameLen <= sizeof(info->timeZoneName));
  memcpy(info->timeZoneName, gZoneName, len);
  if (len < sizeof info->timeZoneName) info->timeZoneName[len] = 0;
  ZVMutexRUnlock(&gZoneLock);
  return 0;
}

} // namespace zv
