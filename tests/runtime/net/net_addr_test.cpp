// Name resolution: the answer's entries, unknown names, ports above 16 bits, delivery on the
// requesting thread, and a requester that ends before its answer comes.
#include "peer_thread.h"
#include "net_addr+posix.h"
#include "net_support.h"

#include <vector>

using namespace zv;

namespace {

struct Answer {
  int calls = 0;
  int drops = 0; // on a pool worker; read after the pool is drained
  SysThread* ranOn = nullptr;
  std::thread::id osThread;
  std::string host;
  u32 port = 0;
  i32 error = 1;
  u32 count = 0;
  struct Entry {
    u32 family, protocol;
    std::string name, address;
    u16 port;
  };
  std::vector<Entry> entries;
};

std::string TextOf(const sockaddr* a, u16* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    inet_ntop(AF_INET, &((const sockaddr_in*)a)->sin_addr, text, sizeof text);
    *port = ntohs(((const sockaddr_in*)a)->sin_port);
  } else if (a->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &((const sockaddr_in6*)a)->sin6_addr, text, sizeof text);
    *port = ntohs(((const sockaddr_in6*)a)->sin6_port);
  }
  return text;
}

// Copies what the callback is given: names and addresses live only while it runs.
void Record(const char* host, u64 hostLen, u32 port, i32 error, const RTNetAddressInfo* entries,
            u32 count, void* user) {
  Answer* a = (Answer*)user;
  a->calls++;
  a->ranOn = SysThreadCurrent();
  a->osThread = std::this_thread::get_id();
  a->host.assign(host, hostLen);
  a->port = port;
  a->error = error;
  a->count = count;
  for (u32 i = 0; entries && i < count; i++) {
    Answer::Entry e = {entries[i].family, entries[i].protocol,
                       std::string(entries[i].name, entries[i].nameLen), "", 0};
    e.address = TextOf(entries[i].addr, &e.port);
    a->entries.push_back(e);
  }
}

void Drop(void* user) {
  ((Answer*)user)->drops++;
}

struct NetAddrTest : KernelTest {
  // Asks on the test thread and turns its run loop until the answer came.
  Answer Resolve(const std::string& host, u32 port, i32 protocol, u32 family) {
    Answer a;
    EXPECT_EQ(RTNetAddressInfoFetch(host.data(), host.size(), port, protocol, family, &gZVMemGPA,
                                    Record, nullptr, &a),
              0);
    EXPECT_TRUE(PumpUntil([&] { return a.calls != 0; }, 2000));
    return a;
  }
};

TEST_F(NetAddrTest, LiteralsAndLocalhost) {
  struct Case {
    const char* name;
    std::string host;
    i32 protocol;
    u32 family;
    u32 wantFamily, wantProtocol;
    const char* wantAddress;
  };
  const Case cases[] = {
      {"IPv4 literal over UDP", "127.0.0.1", RTNetProtocol_UDP, RTNetFamily_ANY, 1, 2, "127.0.0.1"},
      {"IPv6 literal over UDP", "::1", RTNetProtocol_UDP, RTNetFamily_ANY, 2, 2, "::1"},
      {"IPv4 literal over TCP", "127.0.0.1", RTNetProtocol_TCP, RTNetFamily_ANY, 1, 1, "127.0.0.1"},
      {"localhost, IPv4 only", "localhost", RTNetProtocol_TCP, RTNetFamily_IPV4, 1, 1, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Resolve(c.host, 4433, c.protocol, c.family);
    ASSERT_EQ(a.calls, 1);
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, 4433u);
    ASSERT_GE(a.count, 1u);
    ASSERT_EQ(a.entries.size(), a.count);
    for (const Answer::Entry& e : a.entries) {
      EXPECT_EQ(e.family, c.wantFamily);
      EXPECT_EQ(e.protocol, c.wantProtocol);
      EXPECT_EQ(e.address, c.wantAddress);
      EXPECT_EQ(e.port, 4433);
      EXPECT_FALSE(e.name.empty());
    }
    // A literal with a protocol has one answer, named by the text asked for.
    if (c.host != "localhost") {
      EXPECT_EQ(a.count, 1u);
      EXPECT_EQ(a.entries[0].name, c.host);
    }
  }
}

// The host is a byte string: what follows its length is no part of it.
TEST_F(NetAddrTest, TheHostEndsAtItsLength) {
  const char text[] = "127.0.0.1.example.invalid";
  Answer a;
  ASSERT_EQ(RTNetAddressInfoFetch(text, 9, 80, RTNetProtocol_UDP, RTNetFamily_ANY, &gZVMemGPA,
                                  Record, nullptr, &a),
            0);
  ASSERT_TRUE(PumpUntil([&] { return a.calls != 0; }, 2000));
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.error, 0);
  ASSERT_EQ(a.count, 1u);
  EXPECT_EQ(a.entries[0].address, "127.0.0.1");
}

// An unknown name is an empty answer, not an error; AGAIN only where no resolver answers at all.
TEST_F(NetAddrTest, AnUnknownNameIsAnEmptyAnswer) {
  Answer a = Resolve("no-such-host.invalid", 80, RTNetProtocol_TCP, RTNetFamily_ANY);
  ASSERT_EQ(a.calls, 1);
  EXPECT_TRUE(a.error == 0 || a.error == ZVSysErr_AGAIN) << a.error;
  EXPECT_EQ(a.count, 0u);
  EXPECT_TRUE(a.entries.empty());
}

// A port is 16 bits: a larger number is no service, not the port it would wrap to.
TEST_F(NetAddrTest, APortAboveSixteenBitsNamesNoService) {
  const struct {
    u32 port;
    i32 error;
  } cases[] = {{65535, 0},
               {65536, ZVSysErr_NOT_FOUND},
               {65536 + 4433, ZVSysErr_NOT_FOUND},
               {4294967295u, ZVSysErr_NOT_FOUND}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Answer a = Resolve("127.0.0.1", c.port, RTNetProtocol_TCP, RTNetFamily_ANY);
    ASSERT_EQ(a.calls, 1);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.count, c.error ? 0u : 1u);
  }
}

TEST_F(NetAddrTest, TheAnswerComesOnTheRequestingThread) {
  Answer a = Resolve("127.0.0.1", 1, RTNetProtocol_UDP, RTNetFamily_ANY);
  EXPECT_EQ(a.ranOn, th);
  EXPECT_EQ(a.osThread, std::this_thread::get_id());
  // Nothing arrives before the requester turns its loop, however long the resolver took.
  Answer b;
  ASSERT_EQ(RTNetAddressInfoFetch("127.0.0.1", 9, 1, RTNetProtocol_UDP, RTNetFamily_ANY, &gZVMemGPA,
                                  Record, nullptr, &b),
            0);
  WorkerPoolHold::Drain();
  EXPECT_EQ(b.calls, 0);
  ASSERT_TRUE(PumpUntil([&] { return b.calls != 0; }, 2000));
  EXPECT_EQ(b.ranOn, th);
}

// The answer of a requester that has ended is dropped: the callback is not called, the drop
// function is, and the request and its reference on the thread go (the leak check of the
// sanitizer build sees the rest).
TEST_F(NetAddrTest, ARequesterThatEndsGetsNoAnswer) {
  Answer a;
  WorkerPoolHold hold;
  {
    PeerThread peer;
    peer.Run([&] {
      EXPECT_EQ(RTNetAddressInfoFetch("127.0.0.1", 9, 53, RTNetProtocol_UDP, RTNetFamily_ANY,
                                      &gZVMemGPA, Record, Drop, &a),
                0);
    });
    peer.End();
  }
  EXPECT_EQ(a.drops, 0);
  hold.Release();
  WorkerPoolHold::Drain();
  EXPECT_EQ(a.calls, 0);
  EXPECT_EQ(a.drops, 1);
}

} // namespace
