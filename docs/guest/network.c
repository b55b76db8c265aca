/* Two ways to a TCP peer. ThreadNetConnect takes an IPv4 address as a number in host byte order;
   a transport takes an address text. Both return at once, and the connection's fate arrives as
   signals: a refused connection is not an error code but the stream's WRITE_CLOSED signal. The
   test that runs this program passes the ports of an echo server and of a closed port in the
   environment. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv/guest.h"

/* Waits until handle shows one of signals and returns those it shows. */
static u32 WaitFor(u32 handle, u32 signals) {
  ZVObserve(handle, signals);
  _Alignas(8) u8 event[64];
  while (ZVEventPoll(event, sizeof event, 1) > 0) {
    const ZVSysSignalEvent* e = (const ZVSysSignalEvent*)event;
    if (e->type == ZVSysEventType_SIGNAL && e->handleId == handle && (e->signals & signals))
      return e->signals & signals;
  }
  return 0;
}

/* Sends text on a connected stream and prints what comes back. */
static void Echo(u32 stream, const char* text) {
  ZVSysIoVec out = {(u64)(uintptr_t)text, strlen(text)};
  zv_syscall(stream, ZVSysOp_StreamWrite, (u64)(uintptr_t)&out, 1, 0, 0, 0, 0);
  WaitFor(stream, ZVSysStreamSignal_READABLE);
  char in[64];
  ZVSysIoVec into = {(u64)(uintptr_t)in, sizeof in};
  i64 n = zv_syscall(stream, ZVSysOp_StreamRead, (u64)(uintptr_t)&into, 1, 0, 0, 0, 0);
  printf("echoed: %.*s\n", (int)n, in);
}

static u32 Network(void) {
  ZVSysHandleInfo handles[32];
  i64 count = ZVHandleList(handles, 32);
  for (i64 i = 0; i < count && i < 32; i++)
    if (handles[i].objectType == ZVSysObjectType_Net) return handles[i].handleId;
  return 0;
}

int main(void) {
  u32 loopback = 127u << 24 | 1; /* 127.0.0.1 */
  u16 echoPort = (u16)atoi(getenv("GUIDE_ECHO_PORT"));
  u16 closedPort = (u16)atoi(getenv("GUIDE_CLOSED_PORT"));
  u32 outcome = ZVSysStreamSignal_WRITABLE | ZVSysStreamSignal_WRITE_CLOSED;

  u32 stream = (u32)zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadNetConnect, loopback,
                               echoPort, 0, 0, 0, 0);
  if (WaitFor(stream, outcome) == ZVSysStreamSignal_WRITABLE) Echo(stream, "ping");
  stream = (u32)zv_syscall(ZVSysHandle_SELF_THREAD, ZVSysOp_ThreadNetConnect, loopback, closedPort,
                           0, 0, 0, 0);
  if (WaitFor(stream, outcome) == ZVSysStreamSignal_WRITE_CLOSED)
    printf("a closed port: the write side closed\n");

  /* Plain TCP: ZVSysNetTransportOption_SECURE in the options would ask for TLS. */
  char address[64];
  snprintf(address, sizeof address, "tcp:127.0.0.1:%u", echoPort);
  ZVSysNetTransportOptions options = {0};
  i64 transport = zv_syscall(Network(), ZVSysOp_NetTransportOpen, (u64)(uintptr_t)address,
                             strlen(address), (u64)(uintptr_t)&options, sizeof options, 0, 0);
  stream = (u32)zv_syscall((u32)transport, ZVSysOp_NetTransportOpenStream,
                           ZVSysNetTransportStreamFlag_READ | ZVSysNetTransportStreamFlag_WRITE, 0,
                           0, 0, 0, 0);
  u32 ready = ZVSysNetTransportSignal_READY, closed = ZVSysNetTransportSignal_CLOSED;
  if (WaitFor((u32)transport, ready | closed) == ready) Echo(stream, "pong");
  return 0;
}
