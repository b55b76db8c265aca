// Clipboard text on X11. An unmapped window of the UI loop owns CLIPBOARD and serves our text
// (INCR when it is large), and converts other clients' text for readers. Guest threads only touch
// the text under its lock; whatever needs X they hand to the UI loop and wait on a semaphore that
// the loop signals once, after it has let go of the waiter's record.
#include "clipboard.h"
#include "clipboard+linux.h"

#include "main_queue.h"
#include "monotonic_clock.h"
#include "ui_app.h"
#include "utf8_repair.h"
#include "zv/err.h"
#include "zv/mem.h"
#include "zv/mutex.h"
#include "zv/panic.h"
#include "zv/str.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <string.h>

namespace zv {

namespace {

// Conversions take turns over a few properties, so that a late answer to one that timed out
// cannot pass for the answer to the next.
constexpr u32 kDataPropertyCount = 4;
constexpr u64 kIncrChunkMax = 256 * 1024;
// Room for a ChangeProperty request's header, with the length field BIG-REQUESTS adds.
constexpr u64 kRequestHeaderBytes = 28;
constexpr u64 kReadIdleNs = 1000000000;
// A read ends as failed once it has gathered 64 MiB, far more than any text a person copies, or
// once it has taken 10 s, however steadily the owner sends: an owner whose transfer never ends
// would otherwise hold the reader and grow its memory without bound.
constexpr u64 kReadBytesMax = 64 << 20;
constexpr u64 kReadTotalNs = 10000000000;
constexpr u64 kTransferIdleNs = 5000000000;
constexpr u32 kIncrLengthMax = 0xffffffffu; // the INCR property only promises a lower bound

enum AtomIndex : u32 {
  Atom_CLIPBOARD,
  Atom_TARGETS,
  Atom_TIMESTAMP,
  Atom_UTF8_STRING,
  Atom_TEXT_PLAIN_UTF8,
  Atom_INCR,
  Atom_STAMP,
  Atom_DATA0,
  Atom_COUNT = Atom_DATA0 + kDataPropertyCount,
};
const char* const kAtomNames[Atom_COUNT] = {
    "CLIPBOARD",
    "TARGETS",
    "TIMESTAMP",
    "UTF8_STRING",
    "text/plain;charset=utf-8",
    "INCR",
    "_ZV_CLIPBOARD_STAMP",
    "_ZV_CLIPBOARD_0",
    "_ZV_CLIPBOARD_1",
    "_ZV_CLIPBOARD_2",
    "_ZV_CLIPBOARD_3",
};

// Shared with the guest threads, under lock.
struct ClipboardText {
  ZVMutex lock;
  char* text; // the text we serve, NUL-terminated; null when we have none
  u64 length;
  u32 pendingClaims; // texts stored whose claim the UI loop has not finished
  bool owned;        // the UI loop's last word on whether our window owns CLIPBOARD
};
ClipboardText gText;

// On the waiting guest thread's stack.
struct ClaimWaiter {
  ClaimWaiter* next;
  ZVSemaphore done;
};
struct ReadWaiter {
  ReadWaiter* next;
  ZVSemaphore done;
  char* text; // the answer, the reader's to free
  u64 length;
};

// One INCR transfer of our text to a requestor.
struct Transfer {
  Transfer* next;
  Window requestor;
  Atom property, type;
  char* data; // the text in force at the request
  u64 length, sent;
  u64 lastActivity;
};

// The conversion of another client's text that readers wait for.
struct Conversion {
  bool active;
  bool incr;
  Atom target, property, type;
  u64 generation; // picks the property
  u64 started;
  u64 lastProgress;
  char* data; // INCR chunks so far
  u64 length, capacity;
};

// UI thread only.
struct ClipboardUI {
  Window window; // made at the first use
  Atom atoms[Atom_COUNT];
  u64 chunk; // the most bytes one property change carries
  Time ownedSince;
  ClaimWaiter* claims; // waiting for the server time that the stamp property brings
  bool stampAsked;
  ReadWaiter* reading; // waiting for the conversion in progress
  ReadWaiter* queued;  // arrived during it: they wait for one that starts after their call
  Conversion conversion;
  bool readTimerArmed; // one delayed check at a time, whatever the number of conversions
  Transfer* transfers;
  bool transferTimerArmed;
};
ClipboardUI gUI;

Display* UIDisplay() {
  return UIAppDisplay();
}
Atom AtomOf(AtomIndex index) {
  return gUI.atoms[index];
}

void EnsureWindow() {
  if (gUI.window) return;
  Display* d = UIDisplay();
  XSetWindowAttributes attributes = {};
  attributes.event_mask = PropertyChangeMask;
  gUI.window = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                             CWEventMask, &attributes);
  XInternAtoms(d, (char**)kAtomNames, Atom_COUNT, False, gUI.atoms);
  long units = XExtendedMaxRequestSize(d);
  if (!units) units = XMaxRequestSize(d);
  u64 bytes = (u64)units * 4 - kRequestHeaderBytes;
  gUI.chunk = bytes < kIncrChunkMax ? bytes : kIncrChunkMax;
}

char* CopyBytes(const char* bytes, u64 length) {
  return ZVStrFromSlice(&gZVMemGPA, bytes, length).ptr;
}

// Our own text when our window owns CLIPBOARD: true with a copy (null, length 0, when no memory).
bool CopyOwnText(char** text, u64* length) {
  ZVMutexGuard lock(&gText.lock);
  if (!gText.owned || !gText.text) return false;
  *text = CopyBytes(gText.text, gText.length);
  *length = *text ? gText.length : 0;
  return true;
}

// The text is no longer ours to serve, unless a write is about to claim it again.
void DropTextUnlessClaimed() {
  char* dropped = nullptr;
  {
    ZVMutexGuard lock(&gText.lock);
    gText.owned = false;
    if (!gText.pendingClaims) {
      dropped = gText.text;
      gText.text = nullptr;
      gText.length = 0;
    }
  }
  ZVMemFree(&gZVMemGPA, dropped);
}

// ---- Other clients' text. ----

// Writes the UTF-8 form of the bytes when out is given; returns its length either way.
u64 Import(const u8* in, u64 n, bool latin1, u8* out) {
  if (!latin1) return Utf8Repair(in, n, out);
  u64 at = 0;
  for (u64 i = 0; i < n; i++) {
    u8 b = in[i];
    if (b < 0x80) {
      if (out) out[at] = b;
      at++;
    } else {
      if (out) {
        out[at] = (u8)(0xc0 | b >> 6);
        out[at + 1] = (u8)(0x80 | (b & 0x3f));
      }
      at += 2;
    }
  }
  return at;
}

// Another client's text (already cut at its first NUL) as readers get it: Latin-1 widened, and
// each ill-formed UTF-8 sequence made U+FFFD. Null when there is none or no memory for it.
char* ImportText(const char* bytes, u64 n, bool latin1, u64* length) {
  *length = 0;
  if (!bytes) return nullptr;
  u64 size = Import((const u8*)bytes, n, latin1, nullptr);
  char* text = (char*)ZVMemAlloc(&gZVMemGPA, size + 1, 0);
  if (!text) return nullptr;
  Import((const u8*)bytes, n, latin1, (u8*)text);
  text[size] = 0;
  *length = size;
  return text;
}

// Hands the text (null: none) to every waiter, each a copy of its own, and wakes them.
void Answer(ReadWaiter* waiters, char* text, u64 length) {
  while (waiters) {
    ReadWaiter* next = waiters->next;
    char* mine = text;
    if (next && text) mine = CopyBytes(text, length);
    if (!next) text = nullptr;
    waiters->text = mine;
    waiters->length = mine ? length : 0;
    ZVSemaphoreSignal(&waiters->done, 1);
    waiters = next;
  }
  ZVMemFree(&gZVMemGPA, text);
}

void ReadTimeout(void* context);

void RequestConversion(Atom target) {
  Conversion* c = &gUI.conversion;
  c->target = target;
  c->lastProgress = SysClockMonotonic();
  XConvertSelection(UIDisplay(), AtomOf(Atom_CLIPBOARD), target, c->property, gUI.window,
                    CurrentTime);
}

// Answers the waiters from our own text when we own the clipboard, else starts a conversion.
void BeginReading(ReadWaiter* waiters) {
  char* text;
  u64 length;
  if (CopyOwnText(&text, &length)) return Answer(waiters, text, length);
  gUI.reading = waiters;
  Conversion* c = &gUI.conversion;
  c->active = true;
  c->incr = false;
  c->generation++;
  c->property = AtomOf((AtomIndex)(Atom_DATA0 + c->generation % kDataPropertyCount));
  c->started = SysClockMonotonic();
  RequestConversion(AtomOf(Atom_UTF8_STRING));
  if (!gUI.readTimerArmed) {
    gUI.readTimerArmed = true;
    MainQueueAfter(kReadIdleNs, ReadTimeout, nullptr);
  }
}

// Ends the conversion with the bytes received (null: no text), which readers get up to the first
// NUL, and starts the next one for those who came meanwhile.
void FinishReading(const char* bytes, u64 n, bool latin1) {
  Conversion* c = &gUI.conversion;
  u64 length;
  char* text;
  if (const void* nul = bytes ? memchr(bytes, 0, n) : nullptr) n = (u64)((const char*)nul - bytes);
  if (bytes && bytes == c->data && !latin1 && ZVUtf8ValidPrefix((const u8*)bytes, n) == n) {
    // Chunks gathered here that need no repair are the text as they are.
    text = c->data;
    length = n;
    c->data = nullptr;
  } else {
    text = ImportText(bytes, n, latin1, &length);
  }
  ZVMemFree(&gZVMemGPA, c->data);
  c->data = nullptr;
  c->length = c->capacity = 0;
  c->active = false;
  ReadWaiter* waiters = gUI.reading;
  gUI.reading = nullptr;
  Answer(waiters, text, length);
  if (ReadWaiter* next = gUI.queued) {
    gUI.queued = nullptr;
    BeginReading(next);
  }
}

void ReadTimeout(void*) {
  Conversion* c = &gUI.conversion;
  gUI.readTimerArmed = false;
  if (!c->active) return;
  u64 now = SysClockMonotonic();
  u64 idle = c->lastProgress + kReadIdleNs, end = c->started + kReadTotalNs;
  u64 due = idle < end ? idle : end;
  // Finishing may start the next conversion, which arms the check again.
  if (now >= due) return FinishReading(nullptr, 0, false);
  gUI.readTimerArmed = true;
  MainQueueAfter(due - now, ReadTimeout, nullptr);
}

// UTF-8 refused: Latin-1 is the one other form of text every owner knows.
void Refused() {
  if (gUI.conversion.target == AtomOf(Atom_UTF8_STRING))
    RequestConversion(XA_STRING);
  else
    FinishReading(nullptr, 0, false);
}

// Reads the property off our window and deletes it, taking no more than the read may still
// gather: false, the property deleted all the same, when it holds more or cannot be read.
bool TakeProperty(Atom property, u64 room, Atom* type, int* format, unsigned long* count,
                  unsigned char** data) {
  Display* d = UIDisplay();
  unsigned long after;
  if (XGetWindowProperty(d, gUI.window, property, 0, (long)(room / 4 + 1), True, AnyPropertyType,
                         type, format, count, &after, data) == Success &&
      !after && *count * (u64)(*format / 8) <= room)
    return true;
  if (*data) XFree(*data);
  *data = nullptr;
  XDeleteProperty(d, gUI.window, property);
  return false;
}

void OnSelectionNotify(const XSelectionEvent* e) {
  Conversion* c = &gUI.conversion;
  Display* d = UIDisplay();
  bool current = c->active && !c->incr && e->selection == AtomOf(Atom_CLIPBOARD) &&
                 e->target == c->target && (e->property == None || e->property == c->property);
  if (!current) {
    // A late answer: what it left on our window would only sit there.
    if (e->property != None && e->property != c->property)
      XDeleteProperty(d, gUI.window, e->property);
    return;
  }
  if (e->property == None) return Refused();
  Atom type;
  int format;
  unsigned long count;
  unsigned char* data = nullptr;
  if (!TakeProperty(c->property, kReadBytesMax, &type, &format, &count, &data))
    return FinishReading(nullptr, 0, false);
  if (type == AtomOf(Atom_INCR)) {
    // Deleting the property asked for the first chunk.
    c->incr = true;
    c->lastProgress = SysClockMonotonic();
    // Room for the size the owner promises, within reason, spares growing chunk by chunk.
    if (format == 32 && count == 1) {
      u64 promised = (u64) * (const unsigned long*)data & 0xffffffffu;
      if (promised > kReadBytesMax) promised = kReadBytesMax;
      if (promised) ZVMemGrow(&gZVMemGPA, 1, (void**)&c->data, &c->capacity, promised, 0);
    }
  } else if (type == None || format != 8) {
    Refused();
  } else {
    FinishReading((const char*)data, count, type == XA_STRING);
  }
  if (data) XFree(data);
}

void OnChunk() {
  Conversion* c = &gUI.conversion;
  Atom type;
  int format;
  unsigned long count;
  unsigned char* data = nullptr;
  if (!TakeProperty(c->property, kReadBytesMax - c->length, &type, &format, &count, &data))
    return FinishReading(nullptr, 0, false);
  if (type == None) return; // nothing there any more
  c->lastProgress = SysClockMonotonic();
  if (format != 8) {
    FinishReading(nullptr, 0, false);
  } else if (count == 0) {
    FinishReading(c->data, c->length, c->type == XA_STRING);
  } else {
    c->type = type;
    u64 needed = c->length + count;
    bool fits = needed <= c->capacity ||
                ZVMemGrow(&gZVMemGPA, 1, (void**)&c->data, &c->capacity, needed - c->capacity, 0);
    if (fits) {
      memcpy(c->data + c->length, data, count);
      c->length += count;
    } else {
      FinishReading(nullptr, 0, false);
    }
  }
  if (data) XFree(data);
}

void ReadBlock(void* context) {
  ReadWaiter* waiter = (ReadWaiter*)context;
  EnsureWindow();
  if (gUI.conversion.active) {
    waiter->next = gUI.queued;
    gUI.queued = waiter;
    return;
  }
  waiter->next = nullptr;
  BeginReading(waiter);
}

// ---- Owning CLIPBOARD. ----

void ClaimBlock(void* context) {
  ClaimWaiter* waiter = (ClaimWaiter*)context;
  EnsureWindow();
  waiter->next = gUI.claims;
  gUI.claims = waiter;
  if (gUI.stampAsked) return;
  // Appending nothing changes nothing, but the server reports the time of the change: ownership
  // taken at a real time lets others order it against their own.
  static const unsigned char kNothing = 0;
  XChangeProperty(UIDisplay(), gUI.window, AtomOf(Atom_STAMP), XA_STRING, 8, PropModeAppend,
                  &kNothing, 0);
  gUI.stampAsked = true;
}

void OnStamp(Time time) {
  Display* d = UIDisplay();
  gUI.stampAsked = false;
  XSetSelectionOwner(d, AtomOf(Atom_CLIPBOARD), gUI.window, time);
  bool owned = XGetSelectionOwner(d, AtomOf(Atom_CLIPBOARD)) == gUI.window;
  if (owned) gUI.ownedSince = time;
  ClaimWaiter* waiters = gUI.claims;
  gUI.claims = nullptr;
  u32 count = 0;
  for (ClaimWaiter* w = waiters; w; w = w->next)
    count++;
  char* dropped = nullptr;
  {
    ZVMutexGuard lock(&gText.lock);
    gText.owned = owned;
    gText.pendingClaims -= count;
    if (!owned && !gText.pendingClaims) {
      dropped = gText.text;
      gText.text = nullptr;
      gText.length = 0;
    }
  }
  ZVMemFree(&gZVMemGPA, dropped);
  while (waiters) {
    ClaimWaiter* next = waiters->next;
    ZVSemaphoreSignal(&waiters->done, 1);
    waiters = next;
  }
}

// ---- Serving our text. ----

Transfer* TransferOn(Window requestor) {
  for (Transfer* t = gUI.transfers; t; t = t->next)
    if (t->requestor == requestor) return t;
  return nullptr;
}

// windowAlive: the requestor still exists, so it can be given its events back.
void EndTransfer(Transfer* transfer, bool windowAlive) {
  for (Transfer** at = &gUI.transfers; *at; at = &(*at)->next) {
    if (*at != transfer) continue;
    *at = transfer->next;
    break;
  }
  if (windowAlive && transfer->requestor != gUI.window && !TransferOn(transfer->requestor))
    XSelectInput(UIDisplay(), transfer->requestor, NoEventMask);
  ZVMemFree(&gZVMemGPA, transfer->data);
  ZVMemFree(&gZVMemGPA, transfer);
}

// Drops the transfers idle for too long, and checks again when the next one would be.
void TransferTimeout(void*) {
  gUI.transferTimerArmed = false;
  u64 now = SysClockMonotonic();
  u64 nextDue = U64_MAX;
  for (Transfer* t = gUI.transfers; t;) {
    Transfer* next = t->next;
    u64 due = t->lastActivity + kTransferIdleNs;
    if (due <= now)
      EndTransfer(t, true);
    else if (due < nextDue)
      nextDue = due;
    t = next;
  }
  if (nextDue == U64_MAX) return;
  gUI.transferTimerArmed = true;
  MainQueueAfter(nextDue - now, TransferTimeout, nullptr);
}

// The requestor took the last chunk: the next one, or the empty one that ends the transfer.
void SendChunk(Transfer* t) {
  u64 n = t->length - t->sent;
  if (n > gUI.chunk) n = gUI.chunk;
  XChangeProperty(UIDisplay(), t->requestor, t->property, t->type, 8, PropModeReplace,
                  (const unsigned char*)t->data + t->sent, (int)n);
  t->sent += n;
  t->lastActivity = SysClockMonotonic();
  if (n == 0) EndTransfer(t, true);
}

// Text too large for one request goes by INCR: the requestor deletes each chunk to ask for the
// next, which we see through its property events.
bool StartTransfer(Window requestor, Atom property, Atom type, char* data, u64 length) {
  Transfer* t = (Transfer*)ZVMemAllocz(&gZVMemGPA, sizeof(Transfer));
  if (!t) return false;
  Display* d = UIDisplay();
  *t = {gUI.transfers, requestor, property, type, data, length, 0, SysClockMonotonic()};
  gUI.transfers = t;
  // Its destruction too, so that we stop writing to it before the server would complain.
  if (requestor != gUI.window) XSelectInput(d, requestor, PropertyChangeMask | StructureNotifyMask);
  long promised = (long)(length < kIncrLengthMax ? length : kIncrLengthMax);
  XChangeProperty(d, requestor, property, AtomOf(Atom_INCR), 32, PropModeReplace,
                  (const unsigned char*)&promised, 1);
  if (!gUI.transferTimerArmed) {
    gUI.transferTimerArmed = true;
    MainQueueAfter(kTransferIdleNs, TransferTimeout, nullptr);
  }
  return true;
}

bool ServeText(Window requestor, Atom property, Atom type) {
  char* data = nullptr;
  u64 length = 0;
  {
    ZVMutexGuard lock(&gText.lock);
    if (!gText.text) return false;
    data = CopyBytes(gText.text, gText.length);
    length = gText.length;
  }
  if (!data) return false;
  if (length > gUI.chunk) {
    if (StartTransfer(requestor, property, type, data, length)) return true;
    ZVMemFree(&gZVMemGPA, data);
    return false;
  }
  XChangeProperty(UIDisplay(), requestor, property, type, 8, PropModeReplace,
                  (const unsigned char*)data, (int)length);
  ZVMemFree(&gZVMemGPA, data);
  return true;
}

bool ServeTarget(Window requestor, Atom property, Atom target) {
  Display* d = UIDisplay();
  if (target == AtomOf(Atom_TARGETS)) {
    const Atom targets[] = {AtomOf(Atom_TARGETS), AtomOf(Atom_TIMESTAMP), AtomOf(Atom_UTF8_STRING),
                            AtomOf(Atom_TEXT_PLAIN_UTF8)};
    XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                    (const unsigned char*)targets, 4);
    return true;
  }
  if (target == AtomOf(Atom_TIMESTAMP)) {
    long time = (long)gUI.ownedSince;
    XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    (const unsigned char*)&time, 1);
    return true;
  }
  if (target == AtomOf(Atom_UTF8_STRING) || target == AtomOf(Atom_TEXT_PLAIN_UTF8))
    return ServeText(requestor, property, target);
  return false;
}

void OnSelectionRequest(const XSelectionRequestEvent* request) {
  // Requestors of old name no property; the target's name is then the one to use.
  Atom property = request->property != None ? request->property : request->target;
  bool served = request->selection == AtomOf(Atom_CLIPBOARD) &&
                ServeTarget(request->requestor, property, request->target);
  XEvent reply = {};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = UIDisplay();
  reply.xselection.requestor = request->requestor;
  reply.xselection.selection = request->selection;
  reply.xselection.target = request->target;
  reply.xselection.property = served ? property : None;
  reply.xselection.time = request->time;
  XSendEvent(UIDisplay(), request->requestor, False, NoEventMask, &reply);
}

bool OnPropertyNotify(const XPropertyEvent* e) {
  if (e->state == PropertyDelete) {
    for (Transfer* t = gUI.transfers; t; t = t->next) {
      if (t->requestor != e->window || t->property != e->atom) continue;
      SendChunk(t);
      return true;
    }
  }
  if (e->window != gUI.window) return TransferOn(e->window) != nullptr;
  if (e->state != PropertyNewValue) return true;
  if (e->atom == AtomOf(Atom_STAMP) && gUI.stampAsked)
    OnStamp(e->time);
  else if (gUI.conversion.active && gUI.conversion.incr && e->atom == gUI.conversion.property)
    OnChunk();
  return true;
}

bool OnDestroyNotify(Window window) {
  bool had = false;
  while (Transfer* t = TransferOn(window)) {
    EndTransfer(t, false);
    had = true;
  }
  return had;
}

} // namespace

bool ClipboardHandleXEvent(XEvent* event) {
  if (!gUI.window) return false;
  switch (event->type) {
  case SelectionRequest:
    if (event->xselectionrequest.owner != gUI.window) return false;
    OnSelectionRequest(&event->xselectionrequest);
    return true;
  case SelectionClear:
    if (event->xselectionclear.window != gUI.window) return false;
    if (event->xselectionclear.selection == AtomOf(Atom_CLIPBOARD)) DropTextUnlessClaimed();
    return true;
  case SelectionNotify:
    if (event->xselection.requestor != gUI.window) return false;
    OnSelectionNotify(&event->xselection);
    return true;
  case PropertyNotify:
    return OnPropertyNotify(&event->xproperty);
  case DestroyNotify:
    return OnDestroyNotify(event->xdestroywindow.window);
  default:
    return false;
  }
}

char* SysWindowClipboardReadTextStartPlatform(u64* length) {
  char* text;
  if (CopyOwnText(&text, length)) return text;
  ZVExpectMsg(!ThreadIsUIThread(), "clipboard read on the UI thread");
  ReadWaiter waiter = {};
  MainQueueAsync(ReadBlock, &waiter);
  ZVSemaphoreWait(&waiter.done);
  *length = waiter.length;
  return waiter.text;
}

void SysWindowClipboardReadTextEndPlatform(char* text) {
  ZVMemFree(&gZVMemGPA, text);
}

i32 SysWindowClipboardWriteTextPlatform(const char* text, u64 length) {
  char* copy = CopyBytes(text, length);
  if (!copy) return ZVSysErr_NO_MEM;
  ZVExpectMsg(!ThreadIsUIThread(), "clipboard write on the UI thread");
  char* old;
  {
    ZVMutexGuard lock(&gText.lock);
    old = gText.text;
    gText.text = copy;
    gText.length = length;
    gText.pendingClaims++;
  }
  ZVMemFree(&gZVMemGPA, old);
  ClaimWaiter waiter = {};
  MainQueueAsync(ClaimBlock, &waiter);
  ZVSemaphoreWait(&waiter.done);
  return 0;
}

} // namespace zv
