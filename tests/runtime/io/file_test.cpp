// Files and directory lists through directory handles, the root file system at the home
// directory, and the home directory lookup.
#include "io_support.h"

#include "homedir+posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

using namespace zv;

namespace {

// The whole file is read as binary, so embedded bytes are compared exactly.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary ofstream truncates any existing file and closes when the statement ends.
void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own temporary folder and a directory handle on it. 0x633 is the same rights
// mask that the root handle gets by default.
struct FileTest : KernelTest {
  TempDir tmp;
  u32 dir = 0;
  void SetUp() override {
    KernelTest::SetUp();
    dir = AddDirectory(tmp.path, 0x633);
  }
  // A directory handle as the root file system's, on any folder.
  u32 AddDirectory(const std::string& path, u32 rights) {
    SysFile* file = (SysFile*)SysObjectAlloc1(SysObjectType_SysFile, sizeof(SysFile));
    // O_CLOEXEC keeps child processes, such as those of death tests, from inheriting the
    // descriptor.
    file->fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(file->fd, 0);
    u32 id = SysThreadHandleAdd(th, rights, &file->object)->handleId;
    // The handle took its own reference, so the local one is dropped and the handle's close ends
    // the object.
    SysObjectRelease(&file->object);
    return id;
  }
  i64 Open(u32 d, const std::string& path, u32 flags) {
    // The path goes as a pointer and a length, not as a NUL-terminated string, which is how an
    // embedded NUL reaches the call.
    return Call(d, ZVSysOp_FileOpen, Addr(path.data()), path.size(), flags);
  }
  // One vector is passed. flags defaults to 1, the only value the tests show accepted.
  i64 Write(u32 h, const std::string& bytes, u64 flags = 1) {
    ZVSysIoVec v = Vec(bytes.data(), bytes.size());
    return Call(h, ZVSysOp_FileWrite, Addr(&v), 1, flags);
  }
  // On success, out holds exactly the n bytes read. On end of file or an error, it is empty.
  i64 Read(u32 h, std::string* out, u64 max = 256, u64 flags = 1) {
    std::string buf(max, 0);
    ZVSysIoVec v = Vec(buf.data(), max);
    i64 n = Call(h, ZVSysOp_FileRead, Addr(&v), 1, flags);
    *out = n > 0 ? buf.substr(0, (size_t)n) : "";
    return n;
  }
  i64 ListOpen(u32 d, const std::string& path = "") {
    return Call(d, ZVSysOp_FileListOpen, Addr(path.data()), path.size());
  }
  // The entry is optional. A null entry goes with size 0. The return is the name's length, and the
  // name is not NUL-terminated.
  i64 Next(u32 list, std::string* name, ZVSysFileListEntry* entry = nullptr, u64 cap = 256) {
    std::string buf(cap, 0);
    i64 n = Call(list, ZVSysOp_FileListNext, Addr(buf.data()), cap, Addr(entry),
                 entry ? sizeof *entry : 0);
    *name = n >= 0 ? buf.substr(0, (size_t)n) : "";
    return n;
  }
  // Reads continue until a negative result, which must be END. The names are sorted because the
  // listing follows the directory's own order.
  std::vector<std::string> ListAll(u32 list) {
    std::vector<std::string> names;
    std::string name;
    i64 n;
    while ((n = Next(list, &name)) >= 0)
      names.push_back(name);
    EXPECT_EQ(n, ZVSysErr_END);
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct OpenCase {
  const char* path;
  u32 flags;
  // A negative result is an expected error code.
  i64 result; // > 0: a handle with these rights
};

// Open flags as used here: 0x01 read, 0x02 write, 0x04 append, 0x08 truncate, 0x40 exclusive, 0x80
// create, and the file mode shifted left by 8.
TEST_F(FileTest, OpenFlagsAndPaths) {
  Put(tmp / "f", "xy");
  ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
  // Climbing out of the folder and back in by name gives "../<name of tmp>/f".
  const std::string up = "../" + tmp.path.substr(tmp.path.rfind('/') + 1) + "/f";
  const OpenCase cases[] = {
      {"f", 0x00, ZVSysErr_INVALID}, // no access
      {"f", 0x41, ZVSysErr_INVALID}, // exclusive without create
      {"f", 0x09, ZVSysErr_INVALID}, // truncate without write
      {"f", 0x01, ZVSysRight_READ},
      {"f", 0x02, ZVSysRight_WRITE},
      {"f", 0x03, ZVSysRight_READ | ZVSysRight_WRITE},
      {"f", 0x05, ZVSysRight_READ}, // append without write: read only
      {"missing", 0x01, ZVSysErr_NOT_FOUND},
      {"f", 0xC2, ZVSysErr_EXISTS},   // create exclusive on an existing file
      {"/f", 0x01, ZVSysErr_INVALID}, // absolute paths are refused
      {"", 0x01, ZVSysErr_INVALID},
      {"sub/../f", 0x01, ZVSysRight_READ}, // ".." goes to the platform unchanged
      {up.c_str(), 0x01, ZVSysRight_READ}, // and may leave the directory
      {"sub", 0x01, ZVSysRight_READ},      // a directory opens as a file object
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " flags 0x" << std::hex << c.flags);
    i64 r = Open(dir, c.path, c.flags);
    if (c.result < 0) {
      EXPECT_EQ(r, c.result);
      continue;
    }
    ASSERT_GT(r, 0);
    EXPECT_EQ(Get((u32)r)->rights, (u32)c.result);
    EXPECT_EQ(Get((u32)r)->object->type, SysObjectType_SysFile);
    EXPECT_EQ(Call((u32)r, ZVSysOp_HandleClose), 0);
  }
  // The length of 3 carries the NUL byte into the call, and the path is refused.
  std::string zero("f\0g", 3);
  EXPECT_EQ(Open(dir, zero, 0x01), ZVSysErr_INVALID);
  EXPECT_EQ(Contents(tmp / "f"), "xy"); // nothing above wrote or truncated
}

TEST_F(FileTest, AppendTruncateAndCreate) {
  Put(tmp / "f", "xy");
  // 0x06 is write plus append, so the bytes land after the existing "xy".
  i64 h = Open(dir, "f", 0x06);
  ASSERT_GT(h, 0);
  EXPECT_EQ(Write((u32)h, "ab"), 2);
  EXPECT_EQ(Contents(tmp / "f"), "xyab");
  Call((u32)h, ZVSysOp_HandleClose);

  h = Open(dir, "f", 0x05); // read and append: read only, nothing appended
  ASSERT_GT(h, 0);
  std::string got;
  EXPECT_EQ(Read((u32)h, &got), 4);
  EXPECT_EQ(Write((u32)h, "no"), ZVSysErr_ACCESS_DENIED);
  Call((u32)h, ZVSysOp_HandleClose);

  // 0x0A is write plus truncate, which empties the file on open.
  h = Open(dir, "f", 0x0A);
  ASSERT_GT(h, 0);
  EXPECT_EQ(Contents(tmp / "f"), "");
  Call((u32)h, ZVSysOp_HandleClose);

  // The umask is fixed at 022 so the created mode is predictable. 0640 has no bits that 022 would
  // clear.
  mode_t old = umask(022);
  // 0xC2 is create, exclusive and write. The mode 0640 rides in bits 8 and up.
  h = Open(dir, "new", 0xC2 | (0640 << 8));
  umask(old);
  ASSERT_GT(h, 0);
  struct stat st;
  ASSERT_EQ(stat((tmp / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Open(dir, "new", 0xC2), ZVSysErr_EXISTS);
}

TEST_F(FileTest, ReadAndWriteThroughVectors) {
  // 0x83 is create, read and write, with mode 0600.
  i64 h = Open(dir, "data", 0x83 | (0600 << 8));
  ASSERT_GT(h, 0);
  std::string a = "hello ", b = "world";
  ZVSysIoVec out[2] = {Vec(a.data(), a.size()), Vec(b.data(), b.size())};
  // The two vectors write 6 + 5 = 11 bytes in order.
  EXPECT_EQ(Call((u32)h, ZVSysOp_FileWrite, Addr(out), 2, 1), 11);
  EXPECT_EQ(Call((u32)h, ZVSysOp_FileWrite, Addr(out), 2, 0), ZVSysErr_NOT_SUPPORTED);
  // The descriptor is rewound directly so the reads below start at byte 0.
  ASSERT_EQ(lseek(SysFileOf(Get((u32)h)->object)->fd, 0, SEEK_SET), 0);
  char x[4], y[16];
  ZVSysIoVec in[2] = {Vec(x, 4), Vec(y, 16)};
  EXPECT_EQ(Call((u32)h, ZVSysOp_FileRead, Addr(in), 2, 0), ZVSysErr_NOT_SUPPORTED);
  // Reading fills x with 4 bytes and puts the remaining 7 into y.
  EXPECT_EQ(Call((u32)h, ZVSysOp_FileRead, Addr(in), 2, 1), 11);
  EXPECT_EQ(std::string(x, 4) + std::string(y, 7), "hello world");
  EXPECT_EQ(Call((u32)h, ZVSysOp_FileRead, Addr(in), 2, 1), 0); // end of file
  // A read with zero vectors has nowhere to put bytes and is refused.
  EXPECT_EQ(Call((u32)h, ZVSysOp_FileRead, Addr(in), 0, 1), ZVSysErr_BUFFER_TOO_SMALL);
}

TEST_F(FileTest, RightsOfTheDirectoryAndOfOpenedFiles) {
  Put(tmp / "f", "xy");
  u32 readOnly = AddDirectory(tmp.path, ZVSysRight_READ);
  EXPECT_EQ(Open(readOnly, "f", 0x02), ZVSysErr_ACCESS_DENIED);
  EXPECT_EQ(Open(readOnly, "f", 0x03), ZVSysErr_ACCESS_DENIED);
  EXPECT_GT(Open(readOnly, "f", 0x01), 0);
  u32 writeOnly = AddDirectory(tmp.path, ZVSysRight_WRITE);
  EXPECT_EQ(Open(writeOnly, "f", 0x01), ZVSysErr_ACCESS_DENIED);
  EXPECT_EQ(ListOpen(writeOnly), ZVSysErr_ACCESS_DENIED);

  i64 h = Open(dir, "f", 0x01);
  ASSERT_GT(h, 0);
  // A file opened for reading gets only READ, so the duplicate, transfer and observe calls below
  // are all refused.
  EXPECT_EQ(Get((u32)h)->rights, (u32)ZVSysRight_READ); // no DUPLICATE, TRANSFER or OBSERVE
  EXPECT_EQ(Call((u32)h, ZVSysOp_HandleDuplicate, (u64)-1, 0), ZVSysErr_ACCESS_DENIED);
  EXPECT_EQ(SysHandleTransfer(th, Get((u32)h), th), ZVSysErr_INVALID);
  EXPECT_EQ(Call((u32)h, ZVSysOp_ObjectObserve, 1, 0), ZVSysErr_ACCESS_DENIED);
  EXPECT_EQ(Write((u32)h, "x"), ZVSysErr_ACCESS_DENIED);
  // Each open makes a new object, separate from the directory's.
  EXPECT_NE(Get((u32)h)->object->id, Get(dir)->object->id);
}

TEST_F(FileTest, ListingNamesAndKinds) {
  Put(tmp / "regular", "r");
  ASSERT_EQ(mkdir((tmp / "folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("regular", (tmp / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Binding a Unix socket leaves a socket file in the folder after the descriptor is closed.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (tmp / "sock").c_str());
  ASSERT_EQ(bind(sock, (sockaddr*)&addr, sizeof addr), 0);
  close(sock);

  i64 list = ListOpen(dir);
  ASSERT_GT(list, 0);
  EXPECT_EQ(Get((u32)list)->rights, (u32)ZVSysRight_READ);
  EXPECT_EQ(Get((u32)list)->object->type, SysObjectType_SysFileList);
  std::set<std::string> seen;
  std::string name;
  ZVSysFileListEntry entry;
  i64 n;
  while ((n = Next((u32)list, &name, &entry)) >= 0) {
    EXPECT_EQ(n, (i64)name.size());
    seen.insert(name);
    struct stat st;
    // lstat does not follow the link, so "link" is expected as SYMLINK. The FIFO falls under
    // OTHER.
    ASSERT_EQ(lstat((tmp / name).c_str(), &st), 0);
    EXPECT_EQ(entry.inode, st.st_ino) << name;
    u8 expected = S_ISDIR(st.st_mode)    ? ZVSysFileKind_DIRECTORY
                  : S_ISREG(st.st_mode)  ? ZVSysFileKind_REGULAR
                  : S_ISLNK(st.st_mode)  ? ZVSysFileKind_SYMLINK
                  : S_ISSOCK(st.st_mode) ? ZVSysFileKind_SOCKET
                                         : ZVSysFileKind_OTHER;
    EXPECT_EQ(entry.kind, expected) << name;
    // The seven padding bytes of each entry must be zero.
    EXPECT_EQ(std::count(entry.zero, entry.zero + 7, 0), 7);
  }
  EXPECT_EQ(n, ZVSysErr_END);
  EXPECT_EQ(seen, (std::set<std::string>{"fifo", "folder", "link", "regular", "sock"}));
  EXPECT_EQ(Next((u32)list, &name), ZVSysErr_END); // stays at the end
}

TEST_F(FileTest, ATooSmallNameBufferKeepsTheEntry) {
  Put(tmp / "abcd", "");
  i64 list = ListOpen(dir);
  ASSERT_GT(list, 0);
  std::string name;
  // "abcd" needs 4 bytes, so capacity 3 is refused twice without the list moving on.
  EXPECT_EQ(Next((u32)list, &name, nullptr, 3), ZVSysErr_BUFFER_TOO_SMALL);
  EXPECT_EQ(Next((u32)list, &name, nullptr, 3), ZVSysErr_BUFFER_TOO_SMALL);
  // Capacity 4 fits exactly, because no terminating NUL is written.
  EXPECT_EQ(Next((u32)list, &name, nullptr, 4), 4);
  EXPECT_EQ(name, "abcd");
  EXPECT_EQ(Next((u32)list, &name), ZVSysErr_END);
}

TEST_F(FileTest, EntryRecordSizes) {
  Put(tmp / "a", "");
  Put(tmp / "b", "");
  i64 list = ListOpen(dir);
  ASSERT_GT(list, 0);
  char name[8];
  ZVSysFileListEntry entry;
  // A record too small to hold the entry is refused before anything is read.
  EXPECT_EQ(Call((u32)list, ZVSysOp_FileListNext, Addr(name), 8, Addr(&entry), 15),
            ZVSysErr_INVALID);
  // With no entry record at all, the name is returned alone.
  EXPECT_EQ(Call((u32)list, ZVSysOp_FileListNext, Addr(name), 8, 0, 0), 1);
  // A null entry with a nonzero size reaches the assertion and ends the process.
  EXPECT_DEATH(Call((u32)list, ZVSysOp_FileListNext, Addr(name), 8, 0, 16),
               "Expect assertion failed: !GuestValueIsNull\\(entryGV\\)");
  EXPECT_EQ(Call((u32)list, ZVSysOp_FileListNext, Addr(name), 8, Addr(&entry), 16), 1);
  EXPECT_EQ(Call((u32)list, ZVSysOp_FileListNext, Addr(name), 8, 0, 0), ZVSysErr_END);
}

// A null entry pointer matters only when an entry is to be written: the end of the list and a
// name that does not fit are answered first.
TEST_F(FileTest, EndAndASmallNameBufferComeBeforeTheEntryPointerCheck) {
  // The "empty" folder lists nothing. The "one" folder holds a single 4-byte name.
  ASSERT_EQ(mkdir((tmp / "empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "one").c_str(), 0755), 0);
  Put(tmp / "one/abcd", "");
  i64 empty = ListOpen(dir, "empty"), one = ListOpen(dir, "one");
  ASSERT_GT(empty, 0);
  ASSERT_GT(one, 0);
  char name[8];
  const struct {
    i64 list;
    u64 nameCapacity, entrySize;
    i64 result;
  } cases[] = {
      {empty, 8, 16, ZVSysErr_END},
      {empty, 8, 4096, ZVSysErr_END},
      {empty, 0, 16, ZVSysErr_END},
      {one, 3, 16, ZVSysErr_BUFFER_TOO_SMALL},
      {one, 0, 4096, ZVSysErr_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entrySize);
    EXPECT_EQ(Call((u32)c.list, ZVSysOp_FileListNext, Addr(name), c.nameCapacity, 0, c.entrySize),
              c.result);
  }
  // The entry that did not fit is still the next one.
  ZVSysFileListEntry entry = {};
  EXPECT_EQ(Call((u32)one, ZVSysOp_FileListNext, Addr(name), 8, Addr(&entry), sizeof entry), 4);
  EXPECT_EQ(std::string(name, 4), "abcd");
  EXPECT_EQ(entry.kind, ZVSysFileKind_REGULAR);
  EXPECT_EQ(Call((u32)one, ZVSysOp_FileListNext, Addr(name), 8, 0, 16), ZVSysErr_END);
}

TEST_F(FileTest, ListsOfAPathAndTheirErrors) {
  ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
  Put(tmp / "sub/inner", "");
  Put(tmp / "file", "");
  i64 list = ListOpen(dir, "sub");
  ASSERT_GT(list, 0);
  EXPECT_EQ(ListAll((u32)list), std::vector<std::string>{"inner"});
  EXPECT_EQ(ListOpen(dir, "/sub"), ZVSysErr_INVALID);
  EXPECT_EQ(ListOpen(dir, std::string("s\0b", 3)), ZVSysErr_INVALID);
  EXPECT_EQ(ListOpen(dir, "missing"), ZVSysErr_NOT_FOUND);
  EXPECT_LT(ListOpen(dir, "file"), 0); // not a directory
  // "sub/.." resolves back to the temporary folder, so its listing shows both of its entries.
  i64 fromSub = ListOpen(dir, "sub/..");
  ASSERT_GT(fromSub, 0);
  EXPECT_EQ(ListAll((u32)fromSub), (std::vector<std::string>{"file", "sub"}));
}

TEST_F(FileTest, TwoListsOfOneDirectoryWalkItIndependently) {
  for (const char* n : {"one", "two", "three"})
    Put(tmp / n, "");
  i64 first = ListOpen(dir), second = ListOpen(dir);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  std::string name;
  // One entry is taken from the first list before the others are read.
  ASSERT_GE(Next((u32)first, &name), 0);
  // Each list has its own position: the second starts at the beginning.
  EXPECT_EQ(ListAll((u32)second), (std::vector<std::string>{"one", "three", "two"}));
  i64 third = ListOpen(dir);
  EXPECT_EQ(ListAll((u32)third), (std::vector<std::string>{"one", "three", "two"}));
  std::vector<std::string> rest = ListAll((u32)first);
  // The first list continues from its own position, so it has 2 of the 3 names left.
  EXPECT_EQ(rest.size(), 2u);
}

// The home folder of this test process: HOME is read once per process, so every test that
// reaches the home directory uses the same one.
const std::string& TestHome() {
  // The folder and HOME are set up on first use and then reused, because the home lookup happens
  // once per process.
  static const std::string home = [] {
    char templ[] = "/tmp/zv-home-XXXXXX";
    std::string path = mkdtemp(templ);
    setenv("HOME", path.c_str(), 1);
    for (const char* n : {"alpha", "beta", "gamma"})
      Put(path + "/" + n, n);
    mkdir((path + "/folder").c_str(), 0755);
    return path;
  }();
  return home;
}

using RootFileSystemTest = FileTest;

TEST_F(RootFileSystemTest, TheHomeDirectoryIsTheRoot) {
  const std::string& home = TestHome();
  ASSERT_EQ(std::string(HomeDir()), home);
  SysObject* root = SysFileOpenDefault();
  // The root is the global gDefaultFile object. Opening it gives the single reference that the
  // handle takes over below.
  ASSERT_EQ(root, &gDefaultFile.object);
  EXPECT_EQ(root->id, 2u);
  EXPECT_EQ(root->type, SysObjectType_SysFile);
  EXPECT_EQ(root->refCount.load(), 1);
  u32 h = SysThreadHandleAdd(th, SysObjectDefaultRights(root), root)->handleId;
  SysObjectRelease(root); // the handle holds the reference now
  EXPECT_EQ(Get(h)->rights, 0x633u);
  // The root's descriptor is close-on-exec.
  EXPECT_TRUE(fcntl(gDefaultFile.fd, F_GETFD) & FD_CLOEXEC);

  const std::vector<std::string> names = {"alpha", "beta", "folder", "gamma"};
  i64 a = ListOpen(h);
  ASSERT_GT(a, 0);
  EXPECT_EQ(ListAll((u32)a), names);
  i64 b = ListOpen(h), c = ListOpen(h); // twice again, at once
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  std::vector<std::string> fromB, fromC;
  std::string name;
  // The two lists are read turn by turn until both are at their end, and each must still see every
  // name.
  for (bool more = true; more;) {
    more = false;
    if (Next((u32)b, &name) >= 0) fromB.push_back(name), more = true;
    if (Next((u32)c, &name) >= 0) fromC.push_back(name), more = true;
  }
  std::sort(fromB.begin(), fromB.end());
  std::sort(fromC.begin(), fromC.end());
  EXPECT_EQ(fromB, names);
  EXPECT_EQ(fromC, names);

  i64 f = Open(h, "beta", 0x01);
  ASSERT_GT(f, 0);
  std::string got;
  EXPECT_EQ(Read((u32)f, &got), 4);
  EXPECT_EQ(got, "beta");

  // The descriptor number is kept so its closing can be checked after the handle goes.
  int fd = gDefaultFile.fd;
  ASSERT_EQ(Call(h, ZVSysOp_HandleClose),
            0); // its last handle closes the descriptor; the record stays
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(gDefaultFile.object.refCount.load(), 0);
}

TEST_F(RootFileSystemTest, OpenedOnlyOnce) {
  TestHome();
  SysObject* root = SysFileOpenDefault();
  ASSERT_NE(root, nullptr);
  EXPECT_DEATH(SysFileOpenDefault(), "Expect assertion failed: opened more than once "
                                     "\\(gDefaultFile.object.refCount == 0\\)");
  // The retain and release pair acts as a handle would, so the release closes the descriptor
  // before the last reference is dropped.
  SysObjectRetainHandle(root); // as a handle would, so that its release closes it
  SysObjectReleaseHandle(root);
  SysObjectRelease(root);
}

// Each case runs in a fresh process (threadsafe death tests start the program again), where the
// home directory has not been looked up yet.
TEST(HomeDirDeathTest, NoFileSystemWhenHomeIsNotADirectory) {
  // Threadsafe death tests re-run the binary, so the child looks HOME up for the first time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  // HOME points at a regular file, so no root file system can open.
  Put(tmp / "plain", "");
  std::string plain = tmp / "plain";
  EXPECT_EXIT(
      {
        setenv("HOME", plain.c_str(), 1);
        dup2(2, 1); // the warning goes to standard output
        exit(SysFileOpenDefault() == nullptr ? 3 : 4);
      },
      testing::ExitedWithCode(3), "warning: no file system available\n");
}

// With HOME empty, the lookup uses the account's home from the password database, or /tmp when
// that is missing or empty.
TEST(HomeDirDeathTest, AnEmptyHomeFallsBackToTheAccountRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  passwd* pw = getpwuid(getuid());
  std::string expected = pw && pw->pw_dir && pw->pw_dir[0] ? pw->pw_dir : "/tmp";
  EXPECT_EXIT(
      {
        setenv("HOME", "", 1);
        fprintf(stderr, "home=%s", HomeDir());
        exit(0);
      },
      testing::ExitedWithCode(0), "^home=" + expected + "$");
}

} // namespace
