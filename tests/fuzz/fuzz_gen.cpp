// The generator: one row at a time, each argument from its role's distribution.
#include "fuzz_gen.h"

#include "fuzz_rows.h"
#include "zv/textplan.h"

#include <math.h>
#include <string.h>

namespace {

FuzzInputs gInputs;

constexpr u64 kBoundary[] = {0,
                             1,
                             2,
                             3,
                             4,
                             7,
                             8,
                             15,
                             16,
                             17,
                             31,
                             32,
                             33,
                             63,
                             64,
                             65,
                             127,
                             128,
                             255,
                             256,
                             257,
                             1023,
                             1024,
                             4095,
                             4096,
                             4097,
                             65535,
                             65536,
                             65537,
                             0x7FFFFFFE,
                             0x7FFFFFFF,
                             0x80000000,
                             0x80000001,
                             0xFFFFFFFE,
                             0xFFFFFFFF,
                             1ull << 32,
                             (1ull << 32) + 1,
                             0x7FFFFFFFFFFFFFFFull,
                             0x8000000000000000ull,
                             ~0ull - 1,
                             ~0ull};

// Lengths at and beyond 4 GiB are backed by the large region, or refused before memory is read.
constexpr u64 kLargeLengths[] = {0x7FFFFFFF, 0x80000000,       0xFFFFFFFF,
                                 1ull << 32, (1ull << 32) + 1, 1ull << 20};

// Record sizes the sized record roles stand for.
u32 RecordSize(FuzzRole role) {
  switch (role) {
  case ClockInfo:
    return sizeof(ZVSysClockInfo);
  case WindowInfo:
    return sizeof(ZVSysWindowInfo);
  case StreamStats:
    return sizeof(ZVSysStreamStats);
  case FileListEntry:
    return sizeof(ZVSysFileListEntry);
  case HidInfo:
    return sizeof(ZVSysHidDeviceInfo);
  case Selection:
    return sizeof(ZVSysTextplanSelection);
  case SessionOptions:
    return sizeof(ZVSysNetSessionOptions);
  case TransportOptions:
    return sizeof(ZVSysNetTransportOptions);
  case RendererPackage:
    return sizeof(ZVSysRendererPackage);
  default:
    return 0;
  }
}

// Operations whose handlers check a null address that comes with a length (the others take any
// address with a length for memory the guest owns, and a null one would be the guest's own fault).
bool ChecksNull(u32 op) {
  switch (op) {
  case ZVSysOp_WindowTextplanCreate:
  case ZVSysOp_ThreadWindowCreate:
  case ZVSysOp_NetSessionOpen:
  case ZVSysOp_NetTransportOpen:
  case ZVSysOp_StreamStatsRead:
  case ZVSysOp_TextureWrite:
  case ZVSysOp_HidDeviceName:
  case ZVSysOp_HidDeviceInfoGet:
  case ZVSysOp_StreamOpenPipePair:
  case ZVSysOp_TextplanMoveSelectionToPoint:
  case ZVSysOp_TextplanMoveSelection:
  case ZVSysOp_TextplanMoveSelectionVertical:
  case ZVSysOp_TextplanGetSelectionRects:
  case ZVSysOp_AudioBufferCreate:
  case ZVSysOp_AudioBufferCreateFromFile:
  case ZVSysOp_WindowCreateTextureFromData:
  case ZVSysOp_ChannelCreate:
    return true;
  default:
    return false;
  }
}

struct Gen {
  FuzzThread* t;
  FuzzCall* c;
  bool large;  // lengths may reach the large region
  bool nullOk; // the operation checks null addresses

  // Null, for bytes of this length, now and then where that is not the guest's own fault.
  bool Null(u64 len, u32 percent) { return (nullOk || len == 0) && P(percent); }

  u64 R(u64 n) { return n ? t->rng() % n : 0; }
  bool P(u32 percent) { return R(100) < percent; }
  template <typename T, size_t N> T Of(const T (&choices)[N]) { return choices[R(N)]; }

  u64 Value() {
    u64 r = R(10);
    if (r < 4) return R(17);
    if (r < 8) return Of(kBoundary);
    if (r < 9) return (u64) - (i64)(1 + R(16));
    return t->rng();
  }
  u64 FlagBits() {
    u64 r = R(20);
    if (r < 6) return 0;
    if (r < 12) return 1ull << R(8);
    if (r < 15) return R(256);
    if (r < 17) return R(65536);
    if (r < 18) return 1ull << 31;
    if (r < 19) return 1ull << (32 + R(32));
    return ~0ull;
  }
  f32 AnyF32() {
    static const f32 kFloats[] = {0.0f,     -0.0f,     1.0f, -1.0f,  0.5f,
                                  100.0f,   640.0f,    1e6f, 1e30f,  3.4028235e38f,
                                  INFINITY, -INFINITY, NAN,  1e-40f, -1e-40f};
    return P(70) ? Of(kFloats) : (f32)R(2000) - 200.0f;
  }
  u64 F32Bits() {
    f32 f = AnyF32();
    u32 bits;
    memcpy(&bits, &f, 4);
    return bits;
  }
  u64 Pos() {
    u64 r = R(6);
    if (r < 1) return 0;
    if (r < 3) return R(64);
    if (r < 4) return (u64) - (i64)R(64);
    if (r < 5) return R(4096);
    return Of(kBoundary);
  }

  u32 AddBuffer(u64 len, bool align8, FuzzFill fill, std::string bytes = {}) {
    // The large region's pages stay untouched until the runtime writes them.
    if (len > kFuzzSlotBytes) fill = FuzzFill_ZERO, bytes.clear();
    c->buffers.push_back(FuzzBuffer{len, align8, fill, t->rng(), std::move(bytes)});
    return (u32)c->buffers.size() - 1;
  }
  template <typename T> static std::string RecordBytes(const T& record) {
    return std::string((const char*)&record, sizeof record);
  }
  FuzzArg BufferArg(u32 index, u64 offset = 0) { return FuzzArg{FuzzArg_BUFFER, index, offset}; }
  static FuzzArg ValueArg(u64 v) { return FuzzArg{FuzzArg_VALUE, v, 0}; }

  // A length for bytes: mostly small, at times near a record's size or at the boundaries.
  u64 Length(u32 recordSize) {
    u32 r = R(20);
    if (r < 2) return 0;
    if (r < 4 && recordSize) return recordSize - 1 + R(3);
    if (r < 5 && recordSize) return R(recordSize);
    if (r < 14) return 1 + R(300);
    if (r < 17) return Of(kBoundary) % (kFuzzSlotBytes + 1);
    if (r < 19 && large) return Of(kLargeLengths);
    return recordSize ? recordSize : 1 + R(64);
  }

  // Bytes of the given length (or text), at a null address now and then.
  void Bytes(int i, u64 len, FuzzFill fill, std::string text = {}) {
    if (Null(len, 4)) {
      c->args[i] = ValueArg(0);
    } else {
      bool exact = fill == FuzzFill_BYTES;
      c->args[i] = BufferArg(AddBuffer(exact ? text.size() : len, false, fill, std::move(text)));
    }
    if (i + 1 < 6) c->args[i + 1] = ValueArg(len);
  }
  void TextArg(int i, std::string text) {
    u64 len = text.size();
    // Now and then a length that disagrees with the text: shorter, or 0.
    if (P(5)) len = R(len + 1);
    c->args[i] =
        Null(len, 4) ? ValueArg(0) : BufferArg(AddBuffer(text.size(), false, FuzzFill_BYTES, text));
    if (i + 1 < 6) c->args[i + 1] = ValueArg(len);
  }
  // A record of the role's size (or a near size) with the bytes given, its size in the next
  // argument when the role is sized.
  void Record(int i, FuzzRole role, std::string bytes) {
    u32 size = RecordSize(role);
    u64 len = size ? Length(size) : bytes.size();
    // A selection of another size is a broken contract: mostly the record's own size.
    if (role == Selection && P(85)) len = size;
    if (len > kFuzzSlotBytes) len = size;
    bytes.resize(len);
    c->args[i] =
        Null(len, 3) ? ValueArg(0) : BufferArg(AddBuffer(len, true, FuzzFill_BYTES, bytes));
    if (size && i + 1 < 6) c->args[i + 1] = ValueArg(len);
  }

  std::string Junk(size_t n) {
    std::string s(n, 0);
    for (char& ch : s)
      ch = (char)t->rng();
    return s;
  }
  std::string Title() {
    static const char* const kTexts[] = {"",
                                         "a",
                                         "Zorvan",
                                         "h\xc3\xa9llo \xe2\x9c\x93 \xe6\xbc\xa2",
                                         "\xff\xfe\xc3",
                                         "line\nbreak\ttab",
                                         "\xf0\x9f\x98\x80"};
    switch (R(6)) {
    case 0:
      return std::string("a\0b", 3);
    case 1:
      return std::string(300, 'x');
    case 2:
      return Junk(R(80));
    default:
      return Of(kTexts);
    }
  }
  std::string PathText() {
    static const char* const kPaths[] = {"f0", "f1", "f2",        "d0",   "d0/f1", "d0/",
                                         "",   ".",  "missing/f", "f0/x", "d0/d1", "\xff\xfe"};
    switch (R(10)) {
    case 0:
      return std::string("f0\0../x", 7);
    case 1:
      return std::string(300, 'n');
    case 2:
      return std::string(5000, 'p');
    default:
      return Of(kPaths);
    }
  }
  std::string AddressText(bool scheme) {
    FuzzShared* s = t->shared;
    std::string stream = std::to_string(s->streamPort), datagram = std::to_string(s->datagramPort),
                silent = std::to_string(s->silentPort);
    const std::string good[] = {"tcp:127.0.0.1:" + stream,  "udp:127.0.0.1:" + datagram,
                                "quic:127.0.0.1:" + silent, "tcp:localhost:" + stream,
                                "tcp:[::1]:" + stream,      "udp:127.0.0.1:" + silent};
    const std::string bad[] = {"",
                               ":",
                               "tcp:",
                               "tcp::",
                               "tcp:127.0.0.1",
                               "tcp:127.0.0.1:",
                               "tcp:127.0.0.1:0",
                               "tcp:127.0.0.1:99999999999999999",
                               "tcp:127.0.0.1:-1",
                               "tcp:[::1:5",
                               "tcp:::1]:5",
                               "bogus:127.0.0.1:1",
                               "tcp:127.0.0.1:1 ",
                               "quic:[::1]:" + silent,
                               std::string("tcp:127.0.0.1\0:1", 16)};
    std::string text = P(50) ? good[R(6)] : bad[R(15)];
    if (!scheme) {
      size_t colon = text.find(':');
      if (colon != std::string::npos && P(80)) text = text.substr(colon + 1);
    }
    return text;
  }

  // Handle ids of the thread that can move: live, not an anchor and not the thread's own.
  std::vector<u32> Movable(size_t max) {
    std::vector<u32> ids;
    for (const FuzzHandle& h : t->live)
      if (!FuzzKeeps(t, h) && P(30)) ids.push_back(h.id);
    if (ids.size() > max) ids.resize(max);
    return ids;
  }
  std::string IdBytes(const std::vector<u32>& ids) {
    std::string bytes(ids.size() * 4, 0);
    memcpy(bytes.data(), ids.data(), bytes.size());
    return bytes;
  }
  void NoteIds(u32 buffer, size_t count) {
    for (size_t k = 0; k < count; k++)
      c->ids.push_back(FuzzIdRef{buffer, (u32)(k * 4), 0});
  }

  // Vectors are real memory too: counts up to a million (beyond, the runtime would spend seconds
  // reading the guest's empty vectors), above 4096 in the large region, all empty there.
  void IoVecs(int i, bool in) {
    u64 count = P(10) ? Of(kBoundary) : R(5);
    if (count > (large ? (1ull << 20) : kFuzzSlotBytes / 16)) count = R(5);
    if (count > kFuzzSlotBytes / 16) {
      c->args[i] = BufferArg(AddBuffer(count * 16, true, FuzzFill_ZERO));
      c->args[i + 1] = ValueArg(count);
      return;
    }
    u32 array = AddBuffer(count * 16, true, FuzzFill_ZERO);
    std::string bytes(count * 16, 0);
    for (u64 k = 0; k < count; k++) {
      // Written bytes stay small: gigabytes of zeros would only fill the scratch disk.
      u64 len = Length(0);
      if (len > kFuzzSlotBytes && (in || !large || c->buffers.size() > 12)) len = R(300);
      if (c->buffers.size() >= kFuzzSlotCount - 2) len = 0;
      if (Null(len, 3) || len == 0) {
        memcpy(&bytes[k * 16 + 8], &len, 8); // a null vector
        continue;
      }
      u32 b = AddBuffer(len, false, in ? FuzzFill_PATTERN : FuzzFill_ZERO);
      c->fixups.push_back(FuzzFixup{array, (u32)(k * 16), (i32)b, 0});
      memcpy(&bytes[k * 16 + 8], &len, 8);
    }
    c->buffers[array].fill = FuzzFill_BYTES;
    c->buffers[array].bytes = bytes;
    c->args[i] = Null(count, 3) ? ValueArg(0) : BufferArg(array);
    c->args[i + 1] = ValueArg(count);
  }

  std::string ThreadConfigBytes(u32 configIndex) {
    ZVSysThreadConfig config = {};
    config.first = Value();
    config.second = Value();
    config.rights = P(50) ? -1 : (i32)(P(70) ? R(0x800) : t->rng());
    if (P(10)) memset(config.reserved, 0xFF, sizeof config.reserved);
    std::vector<u32> ids = P(40) ? Movable(4) : std::vector<u32>{};
    if (!ids.empty()) {
      u32 list = AddBuffer(ids.size() * 4, true, FuzzFill_BYTES, IdBytes(ids));
      NoteIds(list, ids.size());
      c->fixups.push_back(
          FuzzFixup{configIndex, offsetof(ZVSysThreadConfig, transferHandles), (i32)list, 0});
      config.transferCount = (u32)ids.size();
    }
    c->fixups.push_back(FuzzFixup{configIndex, offsetof(ZVSysThreadConfig, entry), -1, 0});
    return RecordBytes(config);
  }

  std::string WindowConfigBytes(u32 configIndex) {
    ZVSysWindowConfig config = {};
    // Mostly a small window: the native window and its surface are made for real.
    bool small = P(60);
    config.x = small ? -1 : AnyF32();
    config.y = small ? -1 : AnyF32();
    config.width = small ? (f32)(1 + R(400)) : AnyF32();
    config.height = small ? (f32)(1 + R(300)) : AnyF32();
    std::string title = Title();
    config.titleLen = P(90) ? (u32)title.size() : (u32)R(title.size() + 1);
    // The configuration's own null check does not cover its title: a null title has length 0.
    if (!title.empty() && !(config.titleLen == 0 && P(50))) {
      u32 b = AddBuffer(title.size(), false, FuzzFill_BYTES, title);
      c->fixups.push_back(FuzzFixup{configIndex, offsetof(ZVSysWindowConfig, title), (i32)b, 0});
    }
    return RecordBytes(config);
  }

  std::string SessionOptionsBytes(u32 index) {
    ZVSysNetSessionOptions o = {};
    o.unused = P(90) ? 0 : Value();
    o.namespaceKey = R(4);
    std::string address = AddressText(false);
    // The length is the address's, or shorter; any length goes with a null address, which the
    // call refuses.
    o.addressLen = P(90) ? (u32)address.size() : (u32)R(address.size() + 1);
    if (!address.empty() && P(95)) {
      u32 b = AddBuffer(address.size(), false, FuzzFill_BYTES, address);
      c->fixups.push_back(FuzzFixup{index, offsetof(ZVSysNetSessionOptions, address), (i32)b, 0});
    } else if (P(50)) {
      o.addressLen = (u32)Value();
    }
    return RecordBytes(o);
  }

  // A text the transport options point at: its pointer and length fields.
  void OptionText(u32 index, u32 ptrOffset, u32* len, const std::string& text) {
    *len = P(90) ? (u32)text.size() : (u32)R(text.size() + 2);
    if (*len > text.size()) *len = (u32)text.size();
    if (text.empty() || P(5)) return;
    u32 b = AddBuffer(text.size(), false, FuzzFill_BYTES, text);
    c->fixups.push_back(FuzzFixup{index, ptrOffset, (i32)b, 0});
  }
  std::string TransportOptionsBytes(u32 index) {
    ZVSysNetTransportOptions o = {};
    o.timeoutMs = P(50) ? 0 : (u32)Of(kBoundary);
    o.flags = P(70) ? (u32)R(2) : (u32)FlagBits();
    static const char* const kAlpn[] = {"", "zv.test", "h3", "\x02h3\x05zv.ap"};
    std::string alpn = P(90) ? Of(kAlpn) : std::string(256 + R(2), 'a');
    OptionText(index, offsetof(ZVSysNetTransportOptions, alpn), &o.alpnLen, alpn);
    static const char* const kNames[] = {"", "localhost", "zv.test", "\xff"};
    OptionText(index, offsetof(ZVSysNetTransportOptions, serverName), &o.serverNameLen, Of(kNames));
    std::string certs = P(50) ? std::string() : P(50) ? gInputs.publicPem : Junk(R(200));
    OptionText(index, offsetof(ZVSysNetTransportOptions, rootCerts), &o.rootCertsLen, certs);
    return RecordBytes(o);
  }

  std::string NodeBytes() {
    ZVSysRenderNode n = {};
    bool box = P(60); // mostly a box in the surface
    n.bounds[0] = box ? (f32)R(200) : AnyF32();
    n.bounds[1] = box ? (f32)R(200) : AnyF32();
    n.bounds[2] = box ? (f32)R(400) : AnyF32();
    n.bounds[3] = box ? (f32)R(400) : AnyF32();
    n.radii = t->rng();
    n.fill_argb = t->rng();
    n.stroke_argb = t->rng();
    n.stroke_width = AnyF32();
    n.blur_px = AnyF32();
    n.opacity = AnyF32();
    n.flags = (u32)FlagBits();
    return RecordBytes(n);
  }
  // A text item on a laid-out plan of the thread: a package naming anything else stops the
  // process, and so does drawing a plan that was never laid out.
  std::string TextItemBytes() {
    ZVSysRenderTextItem item = {};
    item.x0 = (f32)R(300) - 20;
    item.y0 = (f32)R(300) - 20;
    item.textplan = LaidOutPlan();
    item.color = t->rng();
    item.flags = (u32)FlagBits();
    return RecordBytes(item);
  }
  u32 LaidOutPlan() {
    std::vector<u32> ids;
    std::lock_guard<std::mutex> lock(t->shared->lock);
    for (const FuzzHandle& h : t->live)
      if (h.type == ZVSysObjectType_Textplan && t->shared->laidOutPlans.count(h.objectId))
        ids.push_back(h.id);
    return ids.empty() ? 0 : ids[R(ids.size())];
  }
  // Commands that stay within the package's arrays (a package that runs past them, or pops a
  // clip it never pushed, stops the process when it is drawn), now and then of unknown kinds.
  std::string CommandsBytes(u32 count, u32 shapes, u32 texts, u32 clips, u32 commandsIndex) {
    std::string bytes;
    u32 pushed = 0;
    for (u32 k = 0; k < count; k++) {
      ZVSysRenderCommand command = {(u32)R(6), 0};
      switch (command.kind) {
      case ZVSysRenderCommand_DRAW_SHAPES:
        command.value = (u32)R(shapes + 1);
        shapes -= command.value;
        break;
      case ZVSysRenderCommand_DRAW_TEXTS:
        command.value = (u32)R(texts + 1);
        texts -= command.value;
        break;
      case ZVSysRenderCommand_PUSH_CLIP:
        if (clips == 0)
          command.kind = ZVSysRenderCommand_DRAW_SHAPES;
        else
          clips--, pushed++;
        break;
      case ZVSysRenderCommand_POP_CLIP:
        if (pushed == 0)
          command.kind = ZVSysRenderCommand_DRAW_SHAPES;
        else
          pushed--;
        break;
      case ZVSysRenderCommand_BIND_TEXTURE: {
        const FuzzHandle* texture = FuzzPickHandle(t, ZVSysObjectType_Texture);
        if (texture && P(70)) {
          command.value = texture->id;
          c->ids.push_back(
              FuzzIdRef{commandsIndex, (u32)(k * sizeof command + 4), ZVSysObjectType_Texture});
        }
        break;
      }
      default:
        command.kind = 5 + (u32)R(1000);
        command.value = (u32)Value();
        break;
      }
      bytes.append((const char*)&command, sizeof command);
    }
    return bytes;
  }
  std::string ClipBytes() {
    ZVSysRenderClip clip = {(f32)R(300), (f32)R(300), (f32)R(600), (f32)R(600)};
    return RecordBytes(clip);
  }
  // One array of the package: its count and element size fields, and its buffer (~0u: none).
  u32 PackageArray(u32 index, u32 ptrOffset, u32* count, u32* elemSize, u32 size) {
    *count = P(80) ? (u32)R(6) : (u32)Of(kBoundary);
    *elemSize = P(90) ? size : (u32)Length(size);
    // The records are made at their own size first: both sizes must fit a slot.
    u64 widest = *elemSize > size ? *elemSize : size;
    if ((u64)*count * widest > kFuzzSlotBytes || c->buffers.size() >= kFuzzSlotCount - 2)
      *count = (u32)R(6);
    if ((u64)*count * *elemSize > kFuzzSlotBytes) *elemSize = size;
    if (*count == 0) return ~0u;
    u32 b = AddBuffer((u64)*count * *elemSize, true, FuzzFill_BYTES);
    c->fixups.push_back(FuzzFixup{index, ptrOffset, (i32)b, 0});
    return b;
  }
  std::string PackageBytes(u32 index) {
    ZVSysRendererPackage p = {};
    p.bgColor = t->rng();
    u32 shapes = PackageArray(index, offsetof(ZVSysRendererPackage, shapes), &p.shapesCount,
                              &p.shapesElemSize, sizeof(ZVSysRenderNode));
    u32 texts = PackageArray(index, offsetof(ZVSysRendererPackage, texts), &p.textsCount,
                             &p.textsElemSize, sizeof(ZVSysRenderTextItem));
    u32 commands = PackageArray(index, offsetof(ZVSysRendererPackage, commands), &p.commandsCount,
                                &p.commandsElemSize, sizeof(ZVSysRenderCommand));
    u32 clips = PackageArray(index, offsetof(ZVSysRendererPackage, clips), &p.clipsCount,
                             &p.clipsElemSize, sizeof(ZVSysRenderClip));
    // Text items name plans: without a laid-out one, none.
    if (texts != ~0u && LaidOutPlan() == 0) {
      p.textsCount = 0;
      c->buffers[texts].len = 0;
      texts = ~0u;
    }
    auto fill = [&](u32 b, u32 count, u32 elemSize, auto make) {
      if (b == ~0u) return;
      std::string bytes;
      for (u32 k = 0; k < count; k++) {
        std::string one = make();
        one.resize(elemSize);
        bytes += one;
      }
      c->buffers[b].bytes = bytes;
    };
    fill(shapes, p.shapesCount, p.shapesElemSize, [&] { return NodeBytes(); });
    fill(texts, p.textsCount, p.textsElemSize, [&] { return TextItemBytes(); });
    if (texts != ~0u && p.textsElemSize == sizeof(ZVSysRenderTextItem))
      for (u32 k = 0; k < p.textsCount; k++)
        c->ids.push_back(FuzzIdRef{
            texts, (u32)(k * sizeof(ZVSysRenderTextItem) + offsetof(ZVSysRenderTextItem, textplan)),
            ZVSysObjectType_Textplan});
    fill(clips, p.clipsCount, p.clipsElemSize, [&] { return ClipBytes(); });
    if (commands != ~0u) {
      std::string bytes =
          CommandsBytes(p.commandsCount, p.shapesCount, p.textsCount, p.clipsCount, commands);
      bytes.resize((u64)p.commandsCount * p.commandsElemSize);
      c->buffers[commands].bytes = bytes;
    }
    return RecordBytes(p);
  }

  // Flips a few bytes of a valid input, or cuts it short.
  std::string Mutated(std::string bytes) {
    if (bytes.empty()) return bytes;
    if (P(30)) return bytes;
    if (P(30)) bytes.resize(R(bytes.size()));
    for (u32 k = 0, n = 1 + (u32)R(4); k < n && !bytes.empty(); k++)
      bytes[R(bytes.size())] = (char)t->rng();
    return bytes;
  }
  // Appends v's low n bytes, least significant first.
  static void PutLe(std::string* s, u64 v, int n) {
    for (int k = 0; k < n; k++)
      *s += (char)(v >> (8 * k));
  }
  std::string WaveBytes() {
    u16 channels = P(80) ? (u16)(1 + R(2)) : (u16)R(8);
    u32 rate = P(80) ? 48000 : (u32)Of(kBoundary), frames = (u32)R(64);
    u16 bits = P(80) ? 16 : (u16)Of(kBoundary);
    u32 data = frames * channels * 2;
    std::string w = "RIFF";
    PutLe(&w, 36 + data, 4);
    w += "WAVEfmt ";
    PutLe(&w, 16, 4);
    PutLe(&w, P(90) ? 1 : 3, 2);
    PutLe(&w, channels, 2);
    PutLe(&w, rate, 4);
    PutLe(&w, rate * channels * 2, 4);
    PutLe(&w, channels * 2, 2);
    PutLe(&w, bits, 2);
    w += "data";
    PutLe(&w, data, 4);
    w += Junk(data);
    return Mutated(w);
  }
  std::string ImageBytes() {
    // A 2 x 2, 24-bit BMP.
    u32 width = P(80) ? 2 : (u32)Value(), height = P(80) ? 2 : (u32)Value();
    std::string b = "BM";
    for (u64 v : {54 + 16, 0, 54, 40})
      PutLe(&b, v, 4);
    PutLe(&b, width, 4);
    PutLe(&b, height, 4);
    PutLe(&b, 1, 2);  // planes
    PutLe(&b, 24, 2); // bits per pixel
    for (u64 v : {0, 16, 2835, 2835, 0, 0})
      PutLe(&b, v, 4);
    b += Junk(16);
    return Mutated(b);
  }

  void Arg(int i, FuzzRole role) {
    FuzzArg& a = c->args[i];
    switch (role) {
    case Val:
      a = ValueArg(Value());
      break;
    case Flags:
      a = ValueArg(FlagBits());
      break;
    case Bool:
      a = ValueArg(P(45) ? 0 : P(80) ? 1 : Value());
      break;
    case Status:
      a = ValueArg(P(50) ? R(256) : Value());
      break;
    case F32:
      a = ValueArg(F32Bits() | (P(5) ? (t->rng() << 32) : 0));
      break;
    case Rights:
      a = ValueArg(P(30) ? ~0ull : P(60) ? R(0x800) : Value());
      break;
    case Tag:
      a = ValueArg(P(50) ? 0 : Value());
      break;
    case Deadline: {
      u64 now = (u64)zv_syscall(0, ZVSysOp_MonotonicTime, 0, 0, 0, 0, 0, 0);
      a = ValueArg(P(80) ? 0 : P(50) ? 1 : now + R(2000000));
      break;
    }
    case Position:
      a = ValueArg(Pos());
      break;
    case In:
      Bytes(i, Length(0), FuzzFill_PATTERN);
      break;
    case Out:
      Bytes(i, Length(0), FuzzFill_ZERO);
      break;
    case OutIds: {
      u64 len = 4 * R(16);
      c->args[i] = BufferArg(AddBuffer(len, true, FuzzFill_ZERO));
      break;
    }
    case Text:
      TextArg(i, Title());
      break;
    case Path:
      TextArg(i, PathText());
      break;
    case Address:
      TextArg(i, AddressText(true));
      break;
    case IoVecsIn:
      IoVecs(i, true);
      break;
    case IoVecsOut:
      IoVecs(i, false);
      break;
    case Len:
    case Count:
    case ElemSize:
      break; // set with the argument before
    case Elems: {
      // Channel entries: the element size must be the channel's own (a contract), the count any.
      u32 entry = 1 + (u32)R(64);
      const FuzzHandle* h = FuzzFindHandle(t, c->handle);
      if (h) {
        std::lock_guard<std::mutex> lock(t->shared->lock);
        auto it = t->shared->channelEntrySize.find(h->objectId);
        if (it != t->shared->channelEntrySize.end()) entry = it->second;
      }
      u64 count = P(80) ? R(6) : Of(kBoundary);
      // Counts above I32_MAX are read as I32_MAX: the buffer backs what the runtime may touch.
      u64 bytes = (count > (u64)I32_MAX ? (u64)I32_MAX : count) * entry;
      // A write grows the channel as far as its entries need: a megabyte makes the point, more
      // only spends seconds copying.
      u64 most = c->op == ZVSysOp_ChannelWrite ? (1u << 20) : large ? (1ull << 35) : kFuzzSlotBytes;
      if (bytes > most) count = R(6), bytes = count * entry;
      c->args[i] =
          Null(count, 3) ? ValueArg(0) : BufferArg(AddBuffer(bytes, false, FuzzFill_PATTERN));
      c->args[i + 1] = ValueArg(entry);
      c->args[i + 2] = ValueArg(count);
      break;
    }
    case Records: {
      // Records of the size the guest states (16 normally), as many as the buffer holds.
      u64 count = P(80) ? R(40) : Of(kBoundary);
      u64 elem = P(80) ? sizeof(ZVSysHandleInfo) : Length(sizeof(ZVSysHandleInfo));
      u64 saturated = count > U32_MAX ? U32_MAX : count, bytes = saturated * elem;
      if (elem && bytes / elem != saturated) bytes = ~0ull;
      u64 most = large ? (1ull << 34) : kFuzzSlotBytes;
      if (bytes > most) {
        count = R(40);
        // A record size near 2^32 outgrows the buffers even for a few records.
        if (count && elem > most / count) elem = sizeof(ZVSysHandleInfo);
        bytes = count * elem;
      }
      c->args[i] = Null(bytes, 3) ? ValueArg(0) : BufferArg(AddBuffer(bytes, true, FuzzFill_ZERO));
      c->args[i + 1] = ValueArg(count);
      c->args[i + 2] = ValueArg(elem);
      break;
    }
    case HandleIds: {
      std::vector<u32> ids = P(40) ? Movable(4) : std::vector<u32>{};
      if (ids.empty()) {
        c->args[i] = P(50) ? ValueArg(0) : BufferArg(AddBuffer(0, true, FuzzFill_ZERO));
      } else {
        u32 b = AddBuffer(ids.size() * 4, true, FuzzFill_BYTES, IdBytes(ids));
        NoteIds(b, ids.size());
        c->args[i] = BufferArg(b);
      }
      c->args[i + 1] = ValueArg(ids.size());
      break;
    }
    case SoundId: {
      std::lock_guard<std::mutex> lock(t->shared->lock);
      auto& ids = t->shared->soundIds;
      a = ValueArg(!ids.empty() && P(70) ? ids[R(ids.size())] : Value());
      break;
    }
    case DeviceId:
      a = ValueArg(P(50) ? R(4) : Value());
      break;
    case IPv4: {
      static const u64 kLoopback[] = {0, 0x7F000001, 0x7FFFFFFF, 0xFFFFFFFF};
      a = ValueArg(P(80) ? 0x7F000001 : Of(kLoopback));
      break;
    }
    case Port: {
      FuzzShared* s = t->shared;
      a = ValueArg(P(60) ? s->streamPort : P(50) ? s->silentPort : Value());
      break;
    }
    case Side:
      a = ValueArg(P(80) ? 1 + R(64) : Pos());
      break;
    case TextureKind: // RGBA8 and BGRA8 are 1 and 2
      a = ValueArg(P(60) ? 1 + R(2) : Value());
      break;
    case ClockInfo:
    case WindowInfo:
    case StreamStats:
    case FileListEntry:
    case HidInfo:
      Record(i, role, std::string());
      break;
    case Selection: {
      Record(i, role, RecordBytes(ZVSysTextplanSelection{Pos(), Pos(), Pos()}));
      break;
    }
    case SessionOptions:
      PlacedRecord(i, role, &Gen::SessionOptionsBytes);
      break;
    case TransportOptions:
      PlacedRecord(i, role, &Gen::TransportOptionsBytes);
      break;
    case RendererPackage:
      PlacedRecord(i, role, &Gen::PackageBytes);
      break;
    case ThreadConfig:
      PlacedRecord(i, role, &Gen::ThreadConfigBytes);
      break;
    case WindowConfig:
      PlacedRecord(i, role, &Gen::WindowConfigBytes);
      break;
    case OutU32:
      a = Null(4, 5) ? ValueArg(0) : BufferArg(AddBuffer(4, false, FuzzFill_ZERO));
      break;
    case OutU64:
      a = Null(8, 5) ? ValueArg(0) : BufferArg(AddBuffer(8, false, FuzzFill_ZERO));
      break;
    case InOutU32:
    case InOutIds: {
      // The capacity of the buffer before: its real length, or less.
      u64 capacity = 0;
      if (i > 0 && c->args[i - 1].kind == FuzzArg_BUFFER)
        capacity = c->buffers[c->args[i - 1].value].len / (role == InOutIds ? 4 : 1);
      u32 v = (u32)(P(80) ? capacity : R(capacity + 1));
      a = Null(4, 5) ? ValueArg(0) : BufferArg(AddBuffer(4, false, FuzzFill_BYTES, RecordBytes(v)));
      break;
    }
    case SelectionRects: {
      u64 count = P(80) ? R(8) : Of(kBoundary);
      u64 elem = P(90) ? sizeof(ZVSysTextplanRect) : Length(sizeof(ZVSysTextplanRect));
      // The runtime writes whole rectangles of its own size: the buffer holds count of them.
      u64 bytes = (u32)count * sizeof(ZVSysTextplanRect);
      if (bytes > (large ? (1ull << 32) : kFuzzSlotBytes))
        count = R(8), bytes = count * sizeof(ZVSysTextplanRect);
      c->args[i] = Null(bytes, 5) ? ValueArg(0) : BufferArg(AddBuffer(bytes, true, FuzzFill_ZERO));
      c->args[i + 1] = ValueArg(count);
      c->args[i + 2] = ValueArg(elem);
      break;
    }
    case Pixels:
      Bytes(i, P(50) ? 4 * (1 + R(64)) : Length(0), FuzzFill_PATTERN);
      break;
    case Samples:
      Bytes(i, P(50) ? 8 * R(64) : Length(0), FuzzFill_PATTERN);
      break;
    case Wave:
      TextArg(i, WaveBytes());
      break;
    case Image:
      TextArg(i, ImageBytes());
      break;
    case PemKey:
      TextArg(i, Mutated(P(50) ? gInputs.publicPem : gInputs.privatePem));
      break;
    }
  }

  // A record that points at buffers of its own: its place is taken first, so that the fixups made
  // while its bytes are made can name it. A sized record's size (its record's, or near it) goes
  // in the next argument.
  void PlacedRecord(int i, FuzzRole role, std::string (Gen::*make)(u32 index)) {
    u32 index = (u32)c->buffers.size();
    c->buffers.push_back(FuzzBuffer{});
    std::string bytes = (this->*make)(index);
    u32 size = RecordSize(role);
    u64 len = bytes.size();
    if (size) {
      len = Length(size);
      if (len > kFuzzSlotBytes) len = size;
      bytes.resize(len);
      // Fixups past a short record's end have nothing to point from.
      std::vector<FuzzFixup> kept;
      for (const FuzzFixup& f : c->fixups)
        if (f.buffer != index || f.offset + 8 <= len) kept.push_back(f);
      c->fixups = kept;
      c->args[i + 1] = ValueArg(len);
    }
    c->buffers[index] = FuzzBuffer{len, true, FuzzFill_BYTES, 0, bytes};
    c->args[i] = Null(size ? len : 1, 3) ? ValueArg(0) : BufferArg(index);
  }
};

// Object types whose objects take no signals: the user-signal call stops the process on them.
bool Observable(u16 type) {
  return type != ZVSysObjectType_Textplan && type != ZVSysObjectType_FileList &&
         type != ZVSysObjectType_Texture && type != ZVSysObjectType_FilePanel &&
         type != ZVSysObjectType_Hid && type != ZVSysObjectType_Net;
}

u64 ArgValue(const FuzzCall& c, int i) {
  return c.args[i].kind == FuzzArg_VALUE ? c.args[i].value : 1; // an address is not null
}
bool ArgNull(const FuzzCall& c, int i) {
  return c.args[i].kind == FuzzArg_VALUE && c.args[i].value == 0;
}

// Any row; in overtime, every other pick among the rows no call has reached yet.
const FuzzRow& PickRow(Gen* g) {
  constexpr size_t kRows = sizeof kFuzzRows / sizeof kFuzzRows[0];
  if (g->t->shared->overtime.load() && g->P(50)) {
    const FuzzRow* unreached[kRows];
    size_t n = 0;
    for (const FuzzRow& row : kFuzzRows)
      if (g->t->shared->perOp[row.op].reached.load() == 0) unreached[n++] = &row;
    if (n) return *unreached[g->R(n)];
  }
  return kFuzzRows[g->R(kRows)];
}

} // namespace

void FuzzInputsSet(const FuzzInputs& inputs) {
  gInputs = inputs;
}

u64 FuzzChildEntry(u64 first, u64 second) {
  return first ^ second;
}

bool FuzzBreaksContract(const FuzzThread* t, const FuzzCall& c) {
  if (c.op >= ZVSysOp_COUNT || !kFuzzOps[c.op].name) return false;
  if (c.op == ZVSysOp_ThreadEnterMain) return true; // a second entry stops the process
  const FuzzOpInfo& info = kFuzzOps[c.op];
  const FuzzHandle* h = nullptr;
  if (info.handle != ZVSysOpHandle_NONE) {
    h = FuzzFindHandle(t, c.handle);
    if (!h) return true;
    if (info.handle == ZVSysOpHandle_TYPED && h->type != info.type) return true;
  }
  // Ids the call moves or names must be live, not the thread's own, and each named once.
  std::set<u32> moved;
  for (const FuzzIdRef& ref : c.ids) {
    const std::string& bytes = c.buffers[ref.buffer].bytes;
    if ((u64)ref.offset + 4 > bytes.size()) continue; // a record cut short: it names nothing
    u32 id;
    memcpy(&id, bytes.data() + ref.offset, 4);
    const FuzzHandle* named = FuzzFindHandle(t, id);
    if (!named) return true;
    if (ref.type == ZVSysObjectType_None) {
      if (id == ZVSysHandle_SELF_THREAD || !moved.insert(id).second) return true;
    } else if (named->type != ref.type) {
      return true;
    } else if (ref.type == ZVSysObjectType_Textplan) {
      std::lock_guard<std::mutex> lock(t->shared->lock);
      if (!t->shared->laidOutPlans.count(named->objectId)) return true;
    }
  }
  bool rightHeld = !h || (h->rights & info.right) == info.right;
  FuzzShared* s = t->shared;
  switch (c.op) {
  case ZVSysOp_UserSignals:
    return !Observable(h->type);
  case ZVSysOp_EventPoll:
    return ArgNull(c, 0) && ArgValue(c, 1) != 0;
  case ZVSysOp_HandleList:
    return ArgValue(c, 1) > (u64)I32_MAX; // a capacity of 2^31 or more
  case ZVSysOp_ClockReadInfo:
    return rightHeld && ArgValue(c, 1) < sizeof(ZVSysClockInfo);
  case ZVSysOp_ChannelRead:
  case ZVSysOp_ChannelWrite: {
    if (!rightHeld) return false;
    std::lock_guard<std::mutex> lock(s->lock);
    auto it = s->channelEntrySize.find(h->objectId);
    return it == s->channelEntrySize.end() || (u32)ArgValue(c, 1) != it->second;
  }
  case ZVSysOp_ThreadStart: {
    if (!rightHeld || ArgNull(c, 1)) return false;
    return false;
  }
  case ZVSysOp_TextplanLayout: {
    if (!rightHeld) return false;
    u64 flags = ArgValue(c, 0) > U32_MAX ? U32_MAX : ArgValue(c, 0);
    return flags > 15;
  }
  case ZVSysOp_TextplanGetSize:
  case ZVSysOp_TextplanGetCaretBounds:
  case ZVSysOp_TextplanHitTest:
  case ZVSysOp_TextplanGetSelectionRects:
  case ZVSysOp_TextplanMoveSelectionToPoint:
  case ZVSysOp_TextplanMoveSelection:
  case ZVSysOp_TextplanMoveSelectionVertical: {
    if (!rightHeld) return false;
    int selectionSize = c.op == ZVSysOp_TextplanMoveSelectionToPoint    ? 4
                        : c.op == ZVSysOp_TextplanMoveSelection         ? 2
                        : c.op == ZVSysOp_TextplanMoveSelectionVertical ? 4
                                                                        : -1;
    if (selectionSize >= 0 && ArgValue(c, selectionSize) != sizeof(ZVSysTextplanSelection))
      return true;
    if (c.op == ZVSysOp_TextplanMoveSelection) return false;
    std::lock_guard<std::mutex> lock(s->lock);
    return !s->laidOutPlans.count(h->objectId);
  }
  default:
    return false;
  }
}

bool FuzzEndsALoop(const FuzzThread* t, const FuzzCall& c) {
  // Moving or closing a handle of a fuzzing thread may close its last counted handle.
  auto loopThread = [t](u32 id) {
    const FuzzHandle* h = FuzzFindHandle(t, id);
    return h && h->type == ZVSysObjectType_Thread && FuzzKeeps(t, *h);
  };
  for (const FuzzIdRef& ref : c.ids) {
    const std::string& bytes = c.buffers[ref.buffer].bytes;
    if ((u64)ref.offset + 4 > bytes.size()) continue;
    u32 id;
    memcpy(&id, bytes.data() + ref.offset, 4);
    if (loopThread(id)) return true;
  }
  if (c.op == ZVSysOp_HandleClose) return loopThread(c.handle);
  if (c.op != ZVSysOp_ThreadExit && c.op != ZVSysOp_ThreadExitProcess) return false;
  const FuzzHandle* h = FuzzFindHandle(t, c.handle);
  if (!h) return false;
  if (c.op == ZVSysOp_ThreadExitProcess) return h->rights & ZVSysRight_EXIT_PROCESS;
  std::lock_guard<std::mutex> lock(t->shared->lock);
  return t->shared->fuzzThreads.count(h->objectId) &&
         (h->rights & (ZVSysRight_EXIT_PROCESS | ZVSysRight_MANAGE_THREAD));
}

bool FuzzGenerate(FuzzThread* t, FuzzCall* call) {
  Gen g{t, call, t->memory.large != nullptr, false};
  for (int attempt = 0; attempt < 20; attempt++) {
    *call = FuzzCall{};
    // Now and then a number that names no operation, on any handle value.
    if (g.P(2)) {
      u32 op;
      do
        op = g.P(80) ? (u32)g.R(ZVSysOp_COUNT + 8) : (u32)t->rng();
      while (op < ZVSysOp_COUNT && kFuzzOps[op].name);
      call->op = op;
      call->handle = (u32)t->rng();
      for (FuzzArg& a : call->args)
        a = Gen::ValueArg(g.Value());
      return true;
    }
    const FuzzRow& row = PickRow(&g);
    const FuzzOpInfo& info = kFuzzOps[row.op];
    if (row.op == ZVSysOp_ThreadEnterMain) continue;
    if (t->shared->budgetLeft[row.op].load() == 0) continue;
    call->op = row.op;
    g.nullOk = ChecksNull(row.op);
    if (info.handle == ZVSysOpHandle_NONE) {
      call->handle = g.P(50) ? 0 : (u32)t->rng(); // not looked at
    } else {
      const FuzzHandle* h = FuzzPickHandle(
          t, info.handle == ZVSysOpHandle_TYPED ? info.type : (u16)ZVSysObjectType_None);
      if (!h) continue;
      call->handle = h->id;
      // Bit 31 is not compared.
      if (g.P(3)) call->handle |= 0x80000000u;
    }
    for (int i = 0; i < 6; i++)
      call->args[i] = Gen::ValueArg(g.Value());
    for (int i = 0; i < 6; i++)
      g.Arg(i, row.args[i]);
    // Handles the loop keeps are not closed.
    if (row.op == ZVSysOp_HandleClose && FuzzKeeps(t, *FuzzFindHandle(t, call->handle))) continue;
    if (FuzzBreaksContract(t, *call) || FuzzEndsALoop(t, *call)) continue;
    return true;
  }
  return false;
}
