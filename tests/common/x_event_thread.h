// A thread of a test's own that answers the events of an X connection of its own, until a client
// message on that connection tells it to stop.
#pragma once

#include <X11/Xlib.h>

#include <thread>

// The type of the message that stops the thread.
inline Atom EventThreadStopAtom(Display* d) {
  return XInternAtom(d, "ZV_TEST_EVENT_THREAD_STOP", False);
}

// Sends the stop message to a window of the connection, whose events go to its thread, and waits
// until the thread has ended.
inline void EventThreadStop(Display* d, Window w, std::thread* thread) {
  XEvent e = {};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = EventThreadStopAtom(d);
  e.xclient.format = 32;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
  thread->join();
}
