#!/usr/bin/env python3
"""Generates the base library's time-zone tables from the installed time-zone database.

Zone and link names come from tzdata.zi; each zone's transitions come from its compiled TZif file
(64-bit data), kept up to the end of 2037. The compiled files give only the total offset, so the
split into standard offset and daylight saving comes from the zone and rule lines of tzdata.zi.
Writes a header that declares the tables with their sizes and a source file that defines them.

usage: gen_tz_tables.py ZONEINFO_DIR OUT_HEADER OUT_SOURCE
"""
import os
import struct
import sys
from bisect import bisect_right
from datetime import date

CUTOFF = 2145916800  # 2038-01-01T00:00:00Z: no transitions from then on
NAME_MAX = 32

MONTHS = ("January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December")
WEEKDAYS = ("Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday")
EPOCH_DAY = date(1970, 1, 1).toordinal()
LAST_YEAR = 2038  # a rule of 2038 may still fall before the cutoff in zones east of UTC


def by_prefix(word, names):
    """The index of the one name that the abbreviation starts, ignoring case."""
    found = [i for i, name in enumerate(names) if name.lower().startswith(word.lower())]
    if len(found) != 1:
        raise ValueError(f"{word!r} names none or more than one of {names}")
    return found[0]


def seconds(text):
    """[-]h[:m[:s]] in seconds."""
    sign = -1 if text.startswith("-") else 1
    parts = text.lstrip("-").split(":")
    if len(parts) > 3 or not all(p.isdigit() for p in parts):
        raise ValueError(f"bad time {text!r}")
    h, m, s = (int(p) for p in parts + ["0"] * (3 - len(parts)))
    return sign * (h * 3600 + m * 60 + s)


def time_of_day(text):
    """(seconds, kind) of an AT or UNTIL time: kind w for wall clock (no suffix), s for standard
    time, u for universal time (also written g or z)."""
    kind = {"w": "w", "s": "s", "u": "u", "g": "u", "z": "u"}.get(text[-1], "")
    return seconds(text[:-1] if kind else text), kind or "w"


def weekday(day):
    return (day + 4) % 7  # 1970-01-01 was a Thursday


def day_rule(on):
    """An ON field (7, lastSu, Su>=8, Sa<=1) as (weekday or None, day of the month or None for
    the last, whether the weekday is sought forward from it)."""
    if on.isdigit():
        return None, int(on), True
    if on.startswith("last"):
        return by_prefix(on[4:], WEEKDAYS), None, False
    for op in (">=", "<="):
        if op in on:
            name, number = on.split(op)
            return by_prefix(name, WEEKDAYS), int(number), op == ">="
    raise ValueError(f"bad day {on!r}")


def day_of(year, month, rule):
    """Days since 1970 of a day rule in a month counted from 0; a weekday sought from a day may
    fall in the next or the previous month."""
    wanted, number, forward = rule
    if number is None:
        day = date(year + (month == 11), (month + 1) % 12 + 1, 1).toordinal() - EPOCH_DAY - 1
    else:
        day = date(year, month + 1, 1).toordinal() - EPOCH_DAY + number - 1
    if wanted is None:
        return day
    return day + (wanted - weekday(day)) % 7 if forward else day - (weekday(day) - wanted) % 7


class Rule:
    """A Rule line: R NAME FROM TO - IN ON AT SAVE LETTER."""

    def __init__(self, fields):
        self.first = int(fields[2])
        self.last = {"o": self.first, "ma": LAST_YEAR}.get(fields[3])
        if self.last is None:
            self.last = int(fields[3])
        if fields[4] != "-":
            raise ValueError(f"rule type {fields[4]!r}")
        self.month, self.on = by_prefix(fields[5], MONTHS), day_rule(fields[6])
        self.at, self.at_kind = time_of_day(fields[7])
        self.save = seconds(fields[8])

    def local_time(self, year):
        return day_of(year, self.month, self.on) * 86400 + self.at


class ZoneLine:
    """A zone's line: STDOFF RULES FORMAT [UNTIL], after Z NAME on its first line."""

    def __init__(self, fields, rules):
        self.standard = seconds(fields[0])
        # A rule set's name, else "-" or a fixed saving. A rule set is {year: [(local time, Rule)]}.
        self.rules = rules.get(fields[1])
        self.save = 0 if self.rules is not None or fields[1] == "-" else seconds(fields[1])
        self.until = None
        if len(fields) > 3:
            # Omitted trailing fields of UNTIL default to the start of the year.
            year, month, on, at = fields[3:] + ["Ja", "1", "0"][len(fields) - 4:]
            self.until_year = int(year)
            self.until, self.until_kind = time_of_day(at)
            self.until += day_of(self.until_year, by_prefix(month, MONTHS), day_rule(on)) * 86400


def read_zi(path):
    """Returns (zones {name: [ZoneLine]}, links [(target, name)]) of the compact source."""
    with open(path, encoding="utf-8") as f:
        lines = [line.split() for line in f if line.strip() and not line.startswith("#")]
    zones, links, zone, fields = {}, [], None, []
    try:
        rules = {}
        for fields in lines:
            if fields[0] == "R":
                rule = Rule(fields)
                for year in range(rule.first, min(rule.last, LAST_YEAR) + 1):
                    rules.setdefault(fields[1], {}).setdefault(year, []).append(
                        (rule.local_time(year), rule))
        for fields in lines:
            if fields[0] == "Z":
                zone = zones[fields[1]] = [ZoneLine(fields[2:], rules)]
            elif fields[0] == "L":
                links.append((fields[1], fields[2]))
            elif fields[0] != "R":
                if zone is None or zone[-1].until is None:
                    raise ValueError("a continuation line without a zone to continue")
                zone.append(ZoneLine(fields, rules))
    except (ValueError, IndexError) as e:
        raise SystemExit(f"{path}: {' '.join(fields)}: {e}")
    return zones, links


def utc_of(local, kind, standard, save):
    """The instant of a local time of the kind given under the offsets then in force."""
    return local - (0 if kind == "u" else standard) - (save if kind == "w" else 0)


def offset_changes(lines):
    """[(instant, standard offset, saving)] from which each state of a zone holds, in time order.

    Evaluates the lines as the zone compiler does: a line's rules are run from their first year
    with the saving starting at 0; the state a line starts in is that of the last of its rule
    changes before its start; times written as wall clock time are read under the standard offset
    and saving in force just before them."""
    changes, start = [], None
    for line in lines:
        save, start_save = line.save, 0
        if line.rules is None:
            changes.append((start if start is not None else -(1 << 63), line.standard, save))
        else:
            use_start = start is not None
            end = min(line.until_year if line.until is not None else LAST_YEAR, LAST_YEAR)
            for year in range(min(line.rules), end + 1):
                todo = list(line.rules.get(year, ()))
                while todo:
                    instant, local, rule = min(
                        ((utc_of(local, r.at_kind, line.standard, save), local, r)
                         for local, r in todo), key=lambda change: change[0])
                    todo.remove((local, rule))
                    if line.until is not None and instant >= utc_of(
                            line.until, line.until_kind, line.standard, save):
                        break
                    save = rule.save
                    if use_start and instant == start:
                        use_start = False
                    if use_start and instant < start:
                        start_save = save
                        continue
                    changes.append((instant, line.standard, save))
            if use_start:
                changes.append((start, line.standard, start_save))
        if line.until is not None:
            start = utc_of(line.until, line.until_kind, line.standard, save)
    changes.sort(key=lambda change: change[0])
    return changes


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

    def add_zone(self, path, lines):
        """Adds a zone: the instants and abbreviations of its compiled file, the standard offset
        and saving in force at each of them from its source lines, which alone state the
        saving."""
        all_changes, types = read_tzif(path)
        changes = [(t, i) for t, i in all_changes if t < CUTOFF]
        initial = types[0]
        if initial[1]:
            raise SystemExit(f"{path}: starts in daylight-saving time")
        source = offset_changes(lines)
        source_instants = [instant for instant, _, _ in source]
        # The compiler folds a change into the one before when its wall-clock time does not come
        # after that one's (such as a rule change at the very local time a zone line starts), so
        # the state a transition brings is the one the source has just before the next.
        ends = [t for t, _ in all_changes[1:]] + [1 << 63]
        first = len(self.transitions)
        # (standard offset, saving, abbreviation) from each transition on, after the initial one.
        states = [(initial[0], 0, initial[2])]
        for (instant, i), end in zip(changes, ends):
            _, standard, save = source[bisect_right(source_instants, end - 1) - 1]
            states.append((standard, save, types[i][2]))
            self.transitions.append((instant, standard + save, save, self.abbr(types[i][2])))
        std_abbr = next((abbr for _, save, abbr in reversed(states) if save == 0), initial[2])
        dst_abbr = next((abbr for _, save, abbr in reversed(states) if save != 0), std_abbr)
        self.records.append((states[-1][0], initial[0], 0, self.abbr(initial[2]),
                             self.abbr(std_abbr), self.abbr(dst_abbr), first, len(changes)))
        return len(self.records) - 1


def c_name(name):
    if len(name) < NAME_MAX:
        return f'"{name}"'
    return "{" + ", ".join(f"'{c}'" for c in name) + "}"  # no room for a NUL


def main(zoneinfo, out_header, out_source):
    zones, links = read_zi(os.path.join(zoneinfo, "tzdata.zi"))
    tables = Tables()
    record_of = {}
    for zone in sorted(zones):
        record_of[zone] = tables.add_zone(os.path.join(zoneinfo, zone), zones[zone])
    for target, name in links:
        if target not in zones:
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
