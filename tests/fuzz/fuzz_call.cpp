// The text form of a call: "op handle arg*6 | buffer* | fixup* | id*", where an argument is a hex
// value or "@<index>+<offset>"; a buffer "<len>,<a|e>,<z|p<seed>|h<hex>>"; a fixup
// "f<buffer>,<offset>,<target|child>,<targetOffset>"; an id "i<buffer>,<offset>,<type>".
#include "fuzz_call.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Writes lowercase hex with no prefix and no leading zeros, which is the form FuzzCallParse reads
// back in base 16; for example, 255 gives "ff".
std::string Hex(u64 v) {
  char text[24];
  snprintf(text, sizeof text, "%" PRIx64, v);
  return text;
}

// Accepts the text only if all of it is consumed and no range error occurs. The empty check
// matters because strtoull on "" stops at the terminator and would otherwise pass as 0.
bool ParseU64(const std::string& text, int base, u64* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // The errno is cleared first because strtoull sets it only on overflow and never resets it.
  // Seventeen hex digits overflow, set ERANGE, and so fail.
  errno = 0;
  *out = strtoull(text.c_str(), &end, base);
  return errno == 0 && *end == 0;
}

// Every part, empty ones included.
std::vector<std::string> Split(const std::string& text, char separator) {
  // Starting with one empty part makes "" give one part and "a||b" give "a", "", "b". This is how
  // three bars always give four sections.
  std::vector<std::string> parts(1);
  for (char c : text)
    if (c == separator)
      parts.emplace_back();
    else
      parts.back() += c;
  return parts;
}

// xorshift64*: cheap, and the same bytes in every process.
u64 PatternNext(u64* state) {
  *state ^= *state >> 12;
  *state ^= *state << 25;
  *state ^= *state >> 27;
  // A zero state stays zero forever, which is why callers must seed it with a nonzero value.
  return *state * 0x2545F4914F6CDD1Dull;
}

} // namespace

void FuzzBufferFill(const FuzzBuffer& buffer, u8* dst) {
  switch (buffer.fill) {
  case FuzzFill_ZERO:
    // The large region's untouched pages read as zero already.
    if (buffer.len <= (1u << 20)) memset(dst, 0, buffer.len);
    break;
  case FuzzFill_PATTERN: {
    // The "| 1" keeps the state nonzero, which means seeds 2 and 3 produce the same bytes.
    u64 state = buffer.seed | 1;
    for (u64 i = 0; i < buffer.len; i += 8) {
      u64 v = PatternNext(&state);
      // The last word is cut short: with a length of 13, the second copy takes 5 bytes of the
      // value.
      memcpy(dst + i, &v, buffer.len - i < 8 ? buffer.len - i : 8);
    }
    break;
  }
  // Bytes beyond len are dropped. If there are fewer bytes than len, the rest of dst is left as it
  // was.
  case FuzzFill_BYTES:
    memcpy(dst, buffer.bytes.data(),
           buffer.len < buffer.bytes.size() ? buffer.len : buffer.bytes.size());
    break;
  }
}

std::string FuzzCallFormat(const FuzzCall& call) {
  // Number bases match the parser: a buffer argument prints its index in decimal and its offset in
  // hex.
  std::string line = Hex(call.op) + " " + Hex(call.handle);
  for (const FuzzArg& a : call.args) {
    line += " ";
    if (a.kind == FuzzArg_VALUE)
      line += Hex(a.value);
    else
      line += "@" + std::to_string(a.value) + "+" + Hex(a.offset);
  }
  // All three separators are always written, even when a section is empty, so that the parser
  // finds exactly four sections.
  line += " |";
  for (const FuzzBuffer& b : call.buffers) {
    line += " " + Hex(b.len) + (b.align8 ? ",a," : ",e,");
    if (b.fill == FuzzFill_ZERO)
      line += "z";
    else if (b.fill == FuzzFill_PATTERN)
      line += "p" + Hex(b.seed);
    else {
      line += "h";
      // Each byte becomes two digits, high nibble first; for example, 0x0a gives "0a".
      static const char kDigits[] = "0123456789abcdef";
      for (unsigned char c : b.bytes) {
        line += kDigits[c >> 4];
        line += kDigits[c & 15];
      }
    }
  }
  line += " |";
  for (const FuzzFixup& f : call.fixups)
    line += " f" + std::to_string(f.buffer) + "," + Hex(f.offset) + "," +
            (f.target < 0 ? std::string("child") : std::to_string(f.target)) + "," +
            Hex(f.targetOffset);
  line += " |";
  for (const FuzzIdRef& id : call.ids)
    line += " i" + std::to_string(id.buffer) + "," + Hex(id.offset) + "," + Hex(id.type);
  return line;
}

bool FuzzCallParse(const std::string& line, FuzzCall* call) {
  *call = FuzzCall{};
  // Any line with more or fewer than three bars is rejected.
  std::vector<std::string> sections = Split(line, '|');
  if (sections.size() != 4) return false;
  std::vector<std::string> words;
  for (const std::string& w : Split(sections[0], ' '))
    if (!w.empty()) words.push_back(w);
  u64 v;
  // The eight words are the op, the handle and the six arguments.
  if (words.size() != 8 || !ParseU64(words[0], 16, &v)) return false;
  call->op = (u32)v;
  if (!ParseU64(words[1], 16, &v)) return false;
  call->handle = (u32)v;
  for (int i = 0; i < 6; i++) {
    const std::string& w = words[2 + i];
    FuzzArg& a = call->args[i];
    // Indexing w[0] is safe here because empty words were filtered out above.
    if (w[0] == '@') {
      size_t plus = w.find('+');
      // The index is decimal and the offset is hex, so "@2+10" means buffer 2 at offset 0x10.
      if (plus == std::string::npos || !ParseU64(w.substr(1, plus - 1), 10, &a.value) ||
          !ParseU64(w.substr(plus + 1), 16, &a.offset))
        return false;
      a.kind = FuzzArg_BUFFER;
    } else if (!ParseU64(w, 16, &a.value)) {
      return false;
    }
  }
  for (const std::string& w : Split(sections[1], ' ')) {
    if (w.empty()) continue;
    std::vector<std::string> f = Split(w, ',');
    // f[2] must be non-empty because its first character is read below.
    if (f.size() != 3 || f[2].empty()) return false;
    FuzzBuffer b{};
    if (!ParseU64(f[0], 16, &b.len)) return false;
    // Any text other than "a" means unaligned.
    b.align8 = f[1] == "a";
    if (f[2] == "z") {
      b.fill = FuzzFill_ZERO;
    } else if (f[2][0] == 'p') {
      b.fill = FuzzFill_PATTERN;
      if (!ParseU64(f[2].substr(1), 16, &b.seed)) return false;
    } else if (f[2][0] == 'h' && f[2].size() % 2 == 1) {
      b.fill = FuzzFill_BYTES;
      for (size_t i = 1; i < f[2].size(); i += 2) {
        if (!ParseU64(f[2].substr(i, 2), 16, &v)) return false;
        b.bytes += (char)v;
      }
    } else {
      return false;
    }
    call->buffers.push_back(b);
  }
  for (const std::string& w : Split(sections[2], ' ')) {
    if (w.empty()) continue;
    // The tag letter is dropped before splitting and checked on the line below.
    std::vector<std::string> f = Split(w.substr(1), ',');
    FuzzFixup fix{};
    u64 a, b, d;
    if (w[0] != 'f' || f.size() != 4 || !ParseU64(f[0], 10, &a) || !ParseU64(f[1], 16, &b) ||
        !ParseU64(f[3], 16, &d))
      return false;
    fix.buffer = (u32)a;
    fix.offset = (u32)b;
    fix.targetOffset = (u32)d;
    if (f[2] == "child")
      fix.target = -1;
    else if (ParseU64(f[2], 10, &a))
      fix.target = (i32)a;
    else
      return false;
    call->fixups.push_back(fix);
  }
  for (const std::string& w : Split(sections[3], ' ')) {
    if (w.empty()) continue;
    std::vector<std::string> f = Split(w.substr(1), ',');
    u64 a, b, type;
    if (w[0] != 'i' || f.size() != 3 || !ParseU64(f[0], 10, &a) || !ParseU64(f[1], 16, &b) ||
        !ParseU64(f[2], 16, &type))
      return false;
    call->ids.push_back(FuzzIdRef{(u32)a, (u32)b, (u16)type});
  }
  // Every reference names a buffer of the call.
  for (const FuzzArg& a : call->args)
    if (a.kind == FuzzArg_BUFFER && a.value >= call->buffers.size()) return false;
  for (const FuzzFixup& f : call->fixups)
    if (f.buffer >= call->buffers.size() || f.target >= (i32)call->buffers.size() ||
        (u64)f.offset + 8 > call->buffers[f.buffer].len)
      return false;
  for (const FuzzIdRef& id : call->ids)
    if (id.buffer >= call->buffers.size() || (u64)id.offset + 4 > call->buffers[id.buffer].len)
      return false;
  return true;
}
