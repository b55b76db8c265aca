#!/usr/bin/env python3
"""Generates the base library's time-zone tables from the installed time-zone database.

Zone and link names come from tzdata.zi; each zone's transitions come from its compiled TZif file
(64-bit data), kept up to the end of 2037. Writes a header that declares the tables with their
sizes and a source file that defines them.

usage: gen_tz_tables.py ZONEINFO_DIR OUT_HEADER OUT_SOURCE
"""
import os
import struct
import sys

CUTOFF = 2145916800  # 2038-01-01T00:00:00Z: no transitions from then on
NAME_MAX = 32


def read_zi(path):
    zones, links = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "Z":
                zones.append(fields[1])
            elif fields[0] == "L":
                links.append((fields[1], fields[2]))
    return zones, links


def read_tzif(path):
    """Returns (transitions [(instant, type index)], types [(utoff, isdst, abbr)])."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"TZif" or data[4] < ord("2"):
        raise SystemExit(f"{path}: not a TZif file of version 2 or later")

    def counts(at):
        return struct.unpack(">6l", data[at + 20:at + 44])

    isut, isstd, leap, timecnt, typecnt, charcnt = counts(0)
    at = 44 + timecnt * 5 + typecnt * 6 + charcnt + leap * 8 + isstd + isut  # skip the v1 block
    isut, isstd, leap, timecnt, typecnt, charcnt = counts(at)
    p = at + 44
    instants = struct.unpack(f">{timecnt}q", data[p:p + 8 * timecnt])
    p += 8 * timecnt
    indices = data[p:p + timecnt]
    p += timecnt
    raw_types = [struct.unpack(">lBB", data[p + 6 * i:p + 6 * i + 6]) for i in range(typecnt)]
    p += 6 * typecnt
    chars = data[p:p + charcnt]
    types = []
    for utoff, isdst, ai in raw_types:
        end = chars.index(b"\0", ai)
        types.append((utoff, isdst, chars[ai:end].decode("ascii")))
    return list(zip(instants, indices)), types


def dst_parts(states):
    """The daylight-saving part of each state [(utoff, isdst, abbr)]; 0 in standard time.

    TZif files give only the total offset, so the part is measured against a neighbouring standard
    time: the nearest one before and the nearest one after that differ from the state's offset.
    Where the standard offset changed around the state, the one that gives the more usual
    one-hour saving wins."""
    parts = []
    for i, (utoff, isdst, _) in enumerate(states):
        if not isdst:
            parts.append(0)
            continue
        candidates = []
        for around in (range(i - 1, -1, -1), range(i + 1, len(states))):
            for j in around:
                if not states[j][1] and utoff != states[j][0]:
                    candidates.append(utoff - states[j][0])
                    break
        if not candidates:
            raise SystemExit(f"no standard time to measure daylight-saving state {states[i]} against")
        parts.append(min(candidates, key=lambda part: abs(abs(part) - 3600)))
    return parts


class Tables:
    def __init__(self):
        self.abbrs = []
        self.abbr_index = {}
        self.records = []
        self.transitions = []

    def abbr(self, text):
        if text not in self.abbr_index:
            self.abbr_index[text] = len(self.abbrs)
            self.abbrs.append(text)
        return self.abbr_index[text]

    def add_zone(self, path):
        changes, types = read_tzif(path)
        changes = [(t, i) for t, i in changes if t < CUTOFF]
        initial = types[0]
        if initial[1]:
            raise SystemExit(f"{path}: starts in daylight-saving time")
        # State 0 is the initial one; the others are in force from their transition on.
        states = [initial] + [types[i] for _, i in changes]
        parts = dst_parts(states)
        first = len(self.transitions)
        for (instant, _), state, part in zip(changes, states[1:], parts[1:]):
            self.transitions.append((instant, state[0], part, self.abbr(state[2])))
        last_state, last_part = states[-1], parts[-1]
        std_abbr = next((s[2] for s, p in zip(reversed(states), reversed(parts)) if p == 0),
                        initial[2])
        dst_abbr = next((s[2] for s, p in zip(reversed(states), reversed(parts)) if p != 0),
                        std_abbr)
        self.records.append((last_state[0] - last_part, initial[0], 0, self.abbr(initial[2]),
                             self.abbr(std_abbr), self.abbr(dst_abbr), first, len(changes)))
        return len(self.records) - 1


def c_name(name):
    if len(name) < NAME_MAX:
        return f'"{name}"'
    return "{" + ", ".join(f"'{c}'" for c in name) + "}"  # no room for a NUL


def main(zoneinfo, out_header, out_source):
    zones, links = read_zi(os.path.join(zoneinfo, "tzdata.zi"))
    zone_set = set(zones)
    tables = Tables()
    record_of = {}
    for zone in sorted(zones):
        record_of[zone] = tables.add_zone(os.path.join(zoneinfo, zone))
    for target, name in links:
        if target not in zone_set:
            raise SystemExit(f"link {name} -> {target}: the target is not a zone")
        record_of[name] = record_of[target]

    if "UTC" not in record_of:
        raise SystemExit("no UTC in the time-zone database")
    others = sorted((n for n in record_of if n != "UTC"), key=lambda n: n.encode())
    names = ["UTC"] + others
    for a, b in zip(others, others[1:]):
        if not a.encode() < b.encode():
            raise SystemExit(f"names out of order: {a} {b}")
    for n in names:
        if not 1 <= len(n.encode()) <= NAME_MAX or not n.isascii():
            raise SystemExit(f"bad zone name {n!r}")
    for target, name in links:
        if record_of[name] != record_of[target]:
            raise SystemExit(f"link {name} is not on its target's record")
    if len(tables.records) > 0xFFFF or len(tables.abbrs) > 0xFFFF:
        raise SystemExit("too many records or abbreviations")

    guard = "ZV_TZ_DB_TABLES_H"
    with open(out_header, "w", encoding="ascii") as h:
        h.write(f"// Generated by gen_tz_tables.py from {zoneinfo}; do not edit.\n")
        h.write(f"#ifndef {guard}\n#define {guard}\n\n#include \"tz_db.h\"\n\n")
        h.write(f"extern const TimeZoneDbEntry gZVTimeZoneDb[{len(names)}];\n")
        h.write(f"extern const TimeZoneData gZVTimeZoneData[{len(tables.records)}];\n")
        h.write("extern const TimeZoneTransition "
                f"gZVTimeZoneTransitions[{len(tables.transitions)}];\n")
        h.write(f"extern const char* const gZVTimeZoneAbbrs[{len(tables.abbrs)}];\n\n#endif\n")

    with open(out_source, "w", encoding="ascii") as s:
        s.write(f"// Generated by gen_tz_tables.py from {zoneinfo}; do not edit.\n")
        s.write('#include "tz_db_tables.h"\n\n')
        s.write(f"const TimeZoneDbEntry gZVTimeZoneDb[{len(names)}] = {{\n")
        for n in names:
            s.write(f"    {{{c_name(n)}, {len(n)}, 0, {record_of[n]}}},\n")
        s.write("};\n\n")
        s.write(f"const TimeZoneData gZVTimeZoneData[{len(tables.records)}] = {{\n")
        for r in tables.records:
            s.write("    {%d, %d, %d, %d, %d, %d, 0, %d, %d},\n" % r)
        s.write("};\n\n")
        s.write("const TimeZoneTransition "
                f"gZVTimeZoneTransitions[{len(tables.transitions)}] = {{\n")
        for t in tables.transitions:
            s.write("    {%dll, %d, %d, %d, {}},\n" % t)
        s.write("};\n\n")
        s.write(f"const char* const gZVTimeZoneAbbrs[{len(tables.abbrs)}] = {{\n")
        for a in tables.abbrs:
            s.write(f'    "{a}",\n')
        s.write("};\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
