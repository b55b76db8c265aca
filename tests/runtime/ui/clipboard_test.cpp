// Clipboard text in child processes that start the application on a private Xvfb without a
// window manager: text written through a window reaches xclip and a probe (INCR included), text
// of other owners (xclip, and owners of the test's own that answer in Latin-1 only, slowly or not
// at all) comes back cut, widened and repaired, and losing the clipboard drops our text.
#include "application_support.h"

#include "clipboard_peer.h"
#include "zv/err.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zv;

extern char** environ;

namespace {

// Text with two- and three-byte sequences, so that INCR chunk edges fall inside them.
std::string LargeText(size_t size) {
  static const std::string line = "héllo wörld ✓ 0123456789\n";
  std::string text;
  while (text.size() + line.size() <= size)
    text += line;
  return text;
}

std::string Shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 40)) {
    char hex[8];
    snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    out += hex;
  }
  return out + (s.size() > 40 ? "..." : "");
}

#define CHILD_CHECK_TEXT(got, want)                                                                \
  do {                                                                                             \
    std::string g_ = (got), w_ = (want);                                                           \
    if (g_ != w_) {                                                                                \
      fprintf(stderr, "line %d: got %zu bytes \"%s\", want %zu bytes \"%s\"\n", __LINE__,          \
              g_.size(), Shown(g_).c_str(), w_.size(), Shown(w_).c_str());                         \
      _exit(99);                                                                                   \
    }                                                                                              \
  } while (0)

i64 Write(u32 window, const std::string& text) {
  return Call(window, ZVSysOp_WindowClipboardWriteText, (u64)(uintptr_t)text.data(), text.size());
}

// WindowClipboardReadText into a buffer of the capacity: the bytes it copied.
std::string Read(u32 window, u64 capacity = 4 << 20) {
  std::string buffer(capacity, '\0');
  i64 n = Call(window, ZVSysOp_WindowClipboardReadText, (u64)(uintptr_t)buffer.data(), capacity);
  CHILD_CHECK(n >= 0 && (u64)n <= capacity);
  buffer.resize((size_t)n);
  return buffer;
}

double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

Window CurrentOwner() {
  return XGetSelectionOwner(Probe(), XInternAtom(Probe(), "CLIPBOARD", False));
}

// ---- xclip, spawned without a shell. ----

pid_t SpawnXclip(std::vector<const char*> args, int stdinFd, int stdoutFd) {
  std::vector<const char*> argv = {"xclip", "-selection", "clipboard"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, "xclip", &actions, nullptr, (char**)argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  CHILD_CHECK(r == 0);
  return pid;
}

// `xclip -o` started: its pid and the end of the pipe its output comes out of.
struct XclipReader {
  pid_t pid;
  int fd;
};

XclipReader XclipOutStart(const char* target = nullptr) {
  int fds[2];
  CHILD_CHECK(pipe2(fds, O_CLOEXEC) == 0);
  std::vector<const char*> args = {"-o"};
  if (target) args.insert(args.end(), {"-t", target});
  pid_t pid = SpawnXclip(args, -1, fds[1]);
  close(fds[1]);
  return {pid, fds[0]};
}

std::string XclipOutFinish(XclipReader reader) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(reader.fd, buf, sizeof buf)) > 0;)
    out.append(buf, (size_t)n);
  close(reader.fd);
  waitpid(reader.pid, nullptr, 0);
  return out;
}

std::string XclipOut(const char* target = nullptr) {
  return XclipOutFinish(XclipOutStart(target));
}

// `xclip -i` fed the bytes, once it owns CLIPBOARD; it keeps it until it loses it or is stopped.
struct XclipOwner {
  pid_t pid;
  Window window;
};

XclipOwner XclipIn(const std::string& bytes, const char* target = nullptr) {
  Window before = CurrentOwner();
  int fds[2];
  CHILD_CHECK(pipe2(fds, O_CLOEXEC) == 0);
  std::vector<const char*> args = {"-i", "-quiet"};
  if (target) args.insert(args.end(), {"-t", target});
  pid_t pid = SpawnXclip(args, fds[0], -1);
  close(fds[0]);
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
    CHILD_CHECK(n > 0);
    at += (size_t)n;
  }
  close(fds[1]);
  Window window = None;
  CHILD_CHECK(WaitUntil([&] {
    window = CurrentOwner();
    return window != None && window != before;
  }));
  return {pid, window};
}

void XclipStop(XclipOwner owner) {
  kill(owner.pid, SIGTERM);
  waitpid(owner.pid, nullptr, 0);
  CHILD_CHECK(WaitUntil([&] { return CurrentOwner() != owner.window; }));
}

} // namespace

// ---- Our text, as others see it. ----

TEST_F(WindowSuite, ClipboardWrittenTextReachesOtherClients) {
  ChildResult r = RunApplication([] {
    for (const std::string& text : {std::string("héllo"), LargeText(1 << 20)}) {
      CHILD_CHECK(Write(kDefaultWindow, text) == 0);
      // Owned by the time the write returns.
      CHILD_CHECK(CurrentOwner() != None);
      CHILD_CHECK_TEXT(XclipOut(), text);
      CHILD_CHECK_TEXT(Read(kDefaultWindow), text);
    }
    // Two transfers at once.
    XclipReader first = XclipOutStart(), second = XclipOutStart();
    CHILD_CHECK_TEXT(XclipOutFinish(first), LargeText(1 << 20));
    CHILD_CHECK_TEXT(XclipOutFinish(second), LargeText(1 << 20));
    fprintf(stderr, "ok\n");
  });
  EXPECT_TRUE(ExitedWriting(r, "ok\nwill terminate\n"));
}

TEST_F(WindowSuite, ClipboardOwnerAnswersTheTextTargetsAndRefusesOthers) {
  struct Row {
    const char* name;
    const char* target;
    bool obsolete; // no property named: the answer goes to the target's name
    const char* want;
  };
  static const Row rows[] = {
      {"UTF8_STRING", "UTF8_STRING", false, "answered"},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8", false, "answered"},
      {"UTF8_STRING (no property)", "UTF8_STRING", true, "answered"},
      {"STRING", "STRING", false, "refused"},
      {"image/png", "image/png", false, "refused"},
  };
  ChildResult r = RunApplication([] {
    CHILD_CHECK(Write(kDefaultWindow, "héllo") == 0);
    Display* d = Probe();
    Window w = ClipboardReaderWindow(d);
    auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
    Atom property = atom("PROBE_PROPERTY");

    ClipboardReply targets = ClipboardConvert(d, w, atom("TARGETS"), property);
    CHILD_CHECK(targets.answered && targets.type == XA_ATOM && targets.format == 32);
    std::vector<Atom> listed(targets.bytes.size() / sizeof(Atom));
    memcpy(listed.data(), targets.bytes.data(), listed.size() * sizeof(Atom));
    for (const char* name : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8"})
      CHILD_CHECK(std::find(listed.begin(), listed.end(), atom(name)) != listed.end());

    // The ownership's time, never CurrentTime (0).
    ClipboardReply stamp = ClipboardConvert(d, w, atom("TIMESTAMP"), property);
    CHILD_CHECK(stamp.answered && stamp.type == XA_INTEGER && stamp.format == 32);
    long owned = 0;
    memcpy(&owned, stamp.bytes.data(), sizeof owned);
    CHILD_CHECK(owned != CurrentTime);

    for (const Row& row : rows) {
      ClipboardReply reply =
          ClipboardConvert(d, w, atom(row.target), row.obsolete ? None : property);
      fprintf(stderr, "%s: %s\n", row.name, reply.answered ? "answered" : "refused");
      if (!reply.answered) continue;
      CHILD_CHECK(reply.type == atom(row.target) && reply.format == 8);
      CHILD_CHECK_TEXT(reply.bytes, "héllo");
    }
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(rows) + "will terminate\n"));
}

// A requestor that goes away in the middle of an INCR transfer leaves the owner serving, without
// X errors from writing to a window that is gone.
TEST_F(WindowSuite, ClipboardRequestorGoneDuringATransferHurtsNothing) {
  ChildResult r = RunApplication([] {
    CHILD_CHECK(Write(kDefaultWindow, LargeText(1 << 20)) == 0);
    Display* d = Probe();
    Window w = ClipboardReaderWindow(d);
    Atom property = XInternAtom(d, "PROBE_PROPERTY", False);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                      property, w, CurrentTime);
    XEvent e;
    XIfEvent(
        d, &e, [](Display*, XEvent* e, XPointer) -> Bool { return e->type == SelectionNotify; },
        nullptr);
    // The INCR property's own arrival came before the answer; the chunks' come after this.
    while (XCheckTypedWindowEvent(d, w, PropertyNotify, &e)) {
    }
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Taking the INCR property asks for the first chunk.
    XGetWindowProperty(d, w, property, 0, 1, True, AnyPropertyType, &type, &format, &count, &after,
                       &data);
    CHILD_CHECK(type == XInternAtom(d, "INCR", False));
    XFree(data);
    XIfEvent(
        d, &e,
        [](Display*, XEvent* e, XPointer) -> Bool {
          return e->type == PropertyNotify && e->xproperty.state == PropertyNewValue;
        },
        nullptr);
    XDestroyWindow(d, w);
    XSync(d, False);

    CHILD_CHECK(Write(kDefaultWindow, "after") == 0);
    CHILD_CHECK_TEXT(XclipOut(), "after");
    fprintf(stderr, "ok\n");
  });
  EXPECT_TRUE(ExitedWriting(r, "ok\nwill terminate\n"));
}

// ---- Others' text, as we read it. ----

TEST_F(WindowSuite, ClipboardReadsOtherClientsTextCutWidenedAndRepaired) {
  ChildResult r = RunApplication([] {
    struct Row {
      std::string offered;
      const char* target; // xclip's own type for it; UTF8_STRING when null
      u64 capacity;
      std::string read;
    };
    const std::string large = LargeText(1 << 20);
    const std::vector<Row> rows = {
        {"hello", nullptr, 4, "hell"},
        {"hello", nullptr, 100, "hello"},
        {large, nullptr, 2 << 20, large}, // by INCR
        {std::string("ab\0cd", 5), nullptr, 100, "ab"},
        // An invalid byte, a sequence cut short, then an overlong form byte by byte.
        {"a\xff"
         "b\xe2\x82"
         "c\xc0\xaf",
         nullptr, 100,
         "a\xef\xbf\xbd"
         "b\xef\xbf\xbd"
         "c\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xe2\x82", nullptr, 100, "\xef\xbf\xbd"},
        {"caf\xe9", "STRING", 100, "café"}, // xclip answers UTF8_STRING with STRING
    };
    for (const Row& row : rows) {
      XclipOwner xclip = XclipIn(row.offered, row.target);
      CHILD_CHECK_TEXT(Read(kDefaultWindow, row.capacity), row.read);
      XclipStop(xclip);
    }
    fprintf(stderr, "ok\n");
  });
  EXPECT_TRUE(ExitedWriting(r, "ok\nwill terminate\n"));
}

TEST_F(WindowSuite, ClipboardReadsFromOwnersThatAnswerInLatin1SlowlyOrNotAtAll) {
  struct Row {
    const char* name;
    ClipboardOwnerConfig config;
    std::string read;
    const char* want; // whether the read waited
  };
  const std::string steady = LargeText(4 * 65536);
  const std::vector<Row> rows = {
      {"silent", {"unheard", ClipboardOwnerMode::SILENT, 0, 0}, "", "waited"},
      {"Latin-1 only", {"caf\xe9 \xff", ClipboardOwnerMode::LATIN1_ONLY, 0, 0}, "café ÿ", "quick"},
      // Five chunks 300 ms apart: longer than the idle limit in all, never idle that long.
      {"slow INCR", {steady, ClipboardOwnerMode::UTF8, 65536, 300000}, steady, "waited"},
  };
  ChildResult r = RunApplication([&] {
    CHILD_CHECK(WaitUntil([] { return CurrentOwner() == None; }));
    double start = Seconds();
    CHILD_CHECK_TEXT(Read(kDefaultWindow), "");
    CHILD_CHECK(Seconds() - start < 0.5); // no owner: no waiting for one

    for (const Row& row : rows) {
      ClipboardOwner owner;
      CHILD_CHECK(ClipboardOwnerStart(&owner, row.config));
      start = Seconds();
      CHILD_CHECK_TEXT(Read(kDefaultWindow), row.read);
      fprintf(stderr, "%s: %s\n", row.name, Seconds() - start >= 0.9 ? "waited" : "quick");
      ClipboardOwnerStop(&owner);
    }
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(rows) + "will terminate\n"));
}

// An owner whose INCR transfer would not end: one streaming more than any text a person copies,
// and one trickling for longer than a read may take, never idle long enough for the idle limit;
// and one that puts more than a read gathers in one property.
// Each read ends as failed, with nothing copied; the owners here do end, much later, so that a
// read without bounds ends too.
TEST_F(WindowSuite, ClipboardReadsOfTransfersWithoutEndFailPastTheirBounds) {
  struct Row {
    const char* name;
    ClipboardOwnerConfig config;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"80 MiB in 256 KiB chunks",
       {LargeText(80 << 20), ClipboardOwnerMode::UTF8, 256 << 10, 0},
       "0 bytes"},
      {"15 s in 4 KiB chunks",
       {LargeText(150 * 4096), ClipboardOwnerMode::UTF8, 4096, 100000},
       "0 bytes"},
      {"80 MiB in one property", {LargeText(80 << 20), ClipboardOwnerMode::UTF8, 0, 0}, "0 bytes"},
  };
  ChildResult r = RunApplication([&] {
    for (const Row& row : rows) {
      ClipboardOwner owner;
      CHILD_CHECK(ClipboardOwnerStart(&owner, row.config));
      fprintf(stderr, "%s: %zu bytes\n", row.name, Read(kDefaultWindow, 16).size());
      ClipboardOwnerStop(&owner);
    }
  });
  EXPECT_TRUE(ExitedWriting(r, RowLines(rows) + "will terminate\n"));
}

TEST_F(WindowSuite, ClipboardTakenByAnotherClientDropsOurText) {
  ChildResult r = RunApplication([] {
    CHILD_CHECK(Write(kDefaultWindow, "ours") == 0);
    XclipOwner xclip = XclipIn("theirs");
    CHILD_CHECK_TEXT(Read(kDefaultWindow), "theirs");
    // With xclip gone nobody owns it: our old text must not come back.
    XclipStop(xclip);
    CHILD_CHECK(CurrentOwner() == None);
    CHILD_CHECK_TEXT(Read(kDefaultWindow), "");
    fprintf(stderr, "ok\n");
  });
  EXPECT_TRUE(ExitedWriting(r, "ok\nwill terminate\n"));
}

TEST_F(WindowSuite, ClipboardRefusesBadTextAndMissingRights) {
  ChildResult r = RunApplication([] {
    CHILD_CHECK(Write(kDefaultWindow, "first") == 0);
    CHILD_CHECK(Write(kDefaultWindow, "bad \xff") == ZVSysErr_INVALID);
    CHILD_CHECK_TEXT(Read(kDefaultWindow), "first");
    CHILD_CHECK_TEXT(XclipOut(), "first");
    CHILD_CHECK(Call(kDefaultWindow, ZVSysOp_WindowClipboardWriteText, 0, 5) == ZVSysErr_NO_MEM);

    CHILD_CHECK(Write(kDefaultWindow, std::string("ab\0cd", 5)) == 0);
    CHILD_CHECK_TEXT(Read(kDefaultWindow), "ab");
    CHILD_CHECK_TEXT(XclipOut(), "ab");

    u32 readOnly = (u32)Call(kDefaultWindow, ZVSysOp_HandleDuplicate, ZVSysRight_READ);
    u32 writeOnly = (u32)Call(kDefaultWindow, ZVSysOp_HandleDuplicate, ZVSysRight_WRITE);
    CHILD_CHECK(Write(readOnly, "denied") == ZVSysErr_ACCESS_DENIED);
    char buffer[8];
    CHILD_CHECK(Call(writeOnly, ZVSysOp_WindowClipboardReadText, (u64)(uintptr_t)buffer,
                     sizeof buffer) == ZVSysErr_ACCESS_DENIED);
    CHILD_CHECK_TEXT(Read(readOnly), "ab");
    fprintf(stderr, "ok\n");
  });
  EXPECT_TRUE(ExitedWriting(r, "ok\nwill terminate\n"));
}
