// The other side of the X clipboard, on connections of its own: an owner of CLIPBOARD answered
// from a thread (UTF-8, Latin-1 only, slow INCR, or silent), and a reader that converts CLIPBOARD
// to a target and reads the answer back, INCR included. Xlib must have been made thread-safe
// (XInitThreads, which the UI loop's start does) before an owner's thread starts.
#pragma once

#include "x_event_thread.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

enum class ClipboardOwnerMode {
  UTF8,        // answers UTF8_STRING and TARGETS
  LATIN1_ONLY, // answers STRING only, with the text as it is
  SILENT,      // owns CLIPBOARD and never answers
};

struct ClipboardOwnerConfig {
  std::string text;
  ClipboardOwnerMode mode = ClipboardOwnerMode::UTF8;
  size_t incrChunk = 0;        // 0: the text in one property; else by INCR in chunks of this size
  useconds_t chunkDelayUs = 0; // a pause before each INCR chunk
};

struct ClipboardOwner {
  Display* display = nullptr;
  Window window = 0;
  ClipboardOwnerConfig config;
  std::thread thread;
};

namespace clipboard_peer {

inline Atom AtomNamed(Display* d, const char* name) {
  return XInternAtom(d, name, False);
}

// One INCR transfer at a time: readers here never overlap.
struct OwnerIncr {
  Window requestor = 0;
  Atom property = None, type = None;
  size_t sent = 0;
};

inline void Notify(Display* d, const XSelectionRequestEvent& request, Atom property) {
  XEvent reply = {};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.property = property;
  reply.xselection.time = request.time;
  XSendEvent(d, request.requestor, False, NoEventMask, &reply);
}

inline void Answer(ClipboardOwner* owner, const XSelectionRequestEvent& request, OwnerIncr* incr) {
  Display* d = owner->display;
  const ClipboardOwnerConfig& config = owner->config;
  Atom property = request.property ? request.property : request.target;
  Atom targets = AtomNamed(d, "TARGETS"), utf8 = AtomNamed(d, "UTF8_STRING");
  Atom type = config.mode == ClipboardOwnerMode::LATIN1_ONLY ? XA_STRING : utf8;
  if (config.mode == ClipboardOwnerMode::UTF8 && request.target == targets) {
    Atom list[] = {targets, utf8};
    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    (const unsigned char*)list, 2);
  } else if (request.target != type) {
    property = None;
  } else if (config.incrChunk && config.text.size() > config.incrChunk) {
    XSelectInput(d, request.requestor, PropertyChangeMask);
    long size = (long)config.text.size();
    XChangeProperty(d, request.requestor, property, AtomNamed(d, "INCR"), 32, PropModeReplace,
                    (const unsigned char*)&size, 1);
    *incr = {request.requestor, property, type, 0};
  } else {
    // One request carries at most 16 MiB: a larger text goes in pieces, appended.
    const size_t pieceMax = 8 << 20;
    size_t at = 0;
    do {
      size_t n = std::min(pieceMax, config.text.size() - at);
      XChangeProperty(d, request.requestor, property, type, 8,
                      at ? PropModeAppend : PropModeReplace,
                      (const unsigned char*)config.text.data() + at, (int)n);
      at += n;
    } while (at < config.text.size());
  }
  Notify(d, request, property);
  XFlush(d);
}

// The requestor took a chunk: the next one, or the empty one that ends the transfer.
inline void NextChunk(ClipboardOwner* owner, OwnerIncr* incr) {
  Display* d = owner->display;
  const std::string& text = owner->config.text;
  if (owner->config.chunkDelayUs) usleep(owner->config.chunkDelayUs);
  size_t n = std::min(owner->config.incrChunk, text.size() - incr->sent);
  XChangeProperty(d, incr->requestor, incr->property, incr->type, 8, PropModeReplace,
                  (const unsigned char*)text.data() + incr->sent, (int)n);
  incr->sent += n;
  if (n == 0) {
    XSelectInput(d, incr->requestor, NoEventMask);
    *incr = {};
  }
  XFlush(d);
}

inline void OwnerLoop(ClipboardOwner* owner) {
  Display* d = owner->display;
  Atom stop = EventThreadStopAtom(d);
  OwnerIncr incr;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.message_type == stop) return;
    if (e.type == SelectionRequest) Answer(owner, e.xselectionrequest, &incr);
    if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete && incr.requestor &&
        e.xproperty.window == incr.requestor && e.xproperty.atom == incr.property)
      NextChunk(owner, &incr);
  }
}

} // namespace clipboard_peer

// Takes CLIPBOARD on a new connection and answers from a thread; false when it could not.
inline bool ClipboardOwnerStart(ClipboardOwner* owner, ClipboardOwnerConfig config) {
  owner->config = std::move(config);
  owner->display = XOpenDisplay(nullptr);
  if (!owner->display) return false;
  Display* d = owner->display;
  owner->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = clipboard_peer::AtomNamed(d, "CLIPBOARD");
  XSetSelectionOwner(d, clipboard, owner->window, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != owner->window) return false;
  if (owner->config.mode != ClipboardOwnerMode::SILENT)
    owner->thread = std::thread(clipboard_peer::OwnerLoop, owner);
  return true;
}

// Stops the thread and closes the connection, which gives up CLIPBOARD if still held.
inline void ClipboardOwnerStop(ClipboardOwner* owner) {
  if (!owner->display) return;
  Display* d = owner->display;
  if (owner->thread.joinable()) EventThreadStop(d, owner->window, &owner->thread);
  XCloseDisplay(d);
  owner->display = nullptr;
}

// ---- The reader. ----

struct ClipboardReply {
  bool answered = false; // false: refused, or nothing came in time
  Atom type = None;
  int format = 0;
  std::string bytes; // for format 32, the longs as Xlib hands them
};

// A window to convert into: it must see its property changes for INCR.
inline Window ClipboardReaderWindow(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  return w;
}

namespace clipboard_peer {

// The next event of the type on the window that matches, waiting at most timeoutMs for it.
template <class Match>
bool NextEvent(Display* d, Window w, int type, XEvent* e, int timeoutMs, Match match) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    while (XCheckTypedWindowEvent(d, w, type, e))
      if (match(*e)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd = {ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, (int)left.count());
  }
}

inline bool TakeProperty(Display* d, Window w, Atom property, ClipboardReply* reply, Atom* type,
                         unsigned long* count) {
  int format;
  unsigned long after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 0x1fffffff, True, AnyPropertyType, type, &format, count,
                         &after, &data) != Success)
    return false;
  size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  if (data) reply->bytes.append((const char*)data, *count * unit);
  if (*type != None) reply->format = format;
  if (data) XFree(data);
  return true;
}

} // namespace clipboard_peer

// Converts CLIPBOARD to the target into the property of w (None: the obsolete request, answered
// in the property named by the target) and reads the answer, INCR included.
inline ClipboardReply ClipboardConvert(Display* d, Window w, Atom target, Atom property,
                                       int timeoutMs = 2000) {
  using namespace clipboard_peer;
  ClipboardReply reply;
  Atom clipboard = AtomNamed(d, "CLIPBOARD");
  XConvertSelection(d, clipboard, target, property, w, CurrentTime);
  XEvent e;
  if (!NextEvent(d, w, SelectionNotify, &e, timeoutMs,
                 [&](const XEvent& n) { return n.xselection.selection == clipboard; }))
    return reply;
  Atom answered = e.xselection.property;
  if (answered == None) return reply;
  // The answer's own property event came before it; the INCR chunks' come after this.
  while (XCheckTypedWindowEvent(d, w, PropertyNotify, &e)) {
  }
  Atom type;
  unsigned long count;
  if (!TakeProperty(d, w, answered, &reply, &type, &count)) return reply;
  if (type == AtomNamed(d, "INCR")) {
    // Taking the INCR property asked for the first chunk; an empty one ends the transfer. Its
    // value is a lower bound of the size.
    unsigned long promised = 0;
    if (reply.bytes.size() == sizeof(long)) memcpy(&promised, reply.bytes.data(), sizeof(long));
    reply.bytes.clear();
    reply.bytes.reserve(promised & 0xffffffffu);
    for (;;) {
      auto newValue = [&](const XEvent& n) {
        return n.xproperty.atom == answered && n.xproperty.state == PropertyNewValue;
      };
      if (!NextEvent(d, w, PropertyNotify, &e, timeoutMs, newValue)) return reply;
      if (!TakeProperty(d, w, answered, &reply, &type, &count)) return reply;
      if (type != None && count == 0) break;
    }
  }
  reply.answered = true;
  reply.type = type;
  return reply;
}
