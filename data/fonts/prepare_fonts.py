#!/usr/bin/python3
"""Prepares the fonts the runtime embeds, and the font database that describes them.

Takes the font files from the pinned npm and Debian packages, converts WOFF2 to TrueType, takes
the Simplified Chinese face out of the Noto CJK collection, checks that each file is the one
expected (a changed package fails the build), writes the database (coverage computed from the
files themselves) and an assembly file that includes every file, licences too, into one object.

Runs under Debian's /usr/bin/python3, where python3-fonttools is installed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from fontTools.ttLib import TTCollection, TTFont

CODE_POINT_LIMIT = 0x200000

# symbol stem -> (prepared file name, family name, version prefix, variation axes, features)
FONT_FILES = {
    "Ombrine_Variable_ttf": (
        "Ombrine-Variable.ttf", "Inter Variable", "Version 4.001;", {"opsz", "wght"}, {"cv10"}),
    "Ombrine_Variable_Italic_ttf": (
        "Ombrine-Variable-Italic.ttf", "Inter Variable", "Version 4.001;", {"opsz", "wght"},
        {"cv10"}),
    "JetBrainsMono_wght__ttf": (
        "JetBrainsMono-Regular.ttf", "JetBrains Mono", "Version 2.242;", set(), {"calt"}),
    "JetBrainsMono_Italic_wght__ttf": (
        "JetBrainsMono-Italic.ttf", "JetBrains Mono", "Version 2.242;", set(), {"calt"}),
    "NotoSansDevanagari_wdth_wght__ttf": (
        "NotoSansDevanagari.ttf", "Noto Sans Devanagari", "Version 2.006", {"wdth", "wght"},
        set()),
    "NotoSansSC_wdth_wght__ttf": (
        "NotoSansSC.otf", "Noto Sans CJK SC", "Version 2.004;", set(), set()),
}

# The database's fonts in order: name, family, priority, the upright file's symbol stem.
DATABASE = [
    ("Noto Sans Simplified Chinese", "sans", 2, "NotoSansSC_wdth_wght__ttf"),
    ("Noto Sans Devanagari", "sans", 1, "NotoSansDevanagari_wdth_wght__ttf"),
    ("Ombrine", "sans", 0, "Ombrine_Variable_ttf"),
    ("Jet Brains Mono", "mono", 0, "JetBrainsMono_wght__ttf"),
]

NOTO_CJK_SC_FACE = 2


def fail(message):
    sys.exit(f"prepare_fonts: {message}")


def woff2_to_ttf(source, target):
    with tempfile.TemporaryDirectory(dir=os.path.dirname(target)) as scratch:
        copy = os.path.join(scratch, "font.woff2")
        shutil.copyfile(source, copy)
        subprocess.run(["woff2_decompress", copy], check=True, stdout=subprocess.DEVNULL)
        os.replace(os.path.join(scratch, "font.ttf"), target)


def check_font(path, family, version, axes, features):
    font = TTFont(path, lazy=True)
    name = font["name"]
    if name.getDebugName(1) != family or not (name.getDebugName(5) or "").startswith(version):
        fail(f"{path}: is '{name.getDebugName(1)}' '{name.getDebugName(5)}', "
             f"expected '{family}' '{version}...'")
    found = {a.axisTag for a in font["fvar"].axes} if "fvar" in font else set()
    if found != axes:
        fail(f"{path}: variation axes {sorted(found)}, expected {sorted(axes)}")
    tags = set()
    if "GSUB" in font:
        tags = {r.FeatureTag for r in font["GSUB"].table.FeatureList.FeatureRecord}
    if not features <= tags:
        fail(f"{path}: lacks the features {sorted(features - tags)}")
    font.close()


def coverage_runs(path):
    """Maximal runs of code points the file's cmap maps to a glyph other than .notdef."""
    font = TTFont(path, lazy=True)
    points = sorted(cp for cp, glyph in font.getBestCmap().items()
                    if cp < CODE_POINT_LIMIT and font.getGlyphID(glyph) != 0)
    font.close()
    runs = []
    for cp in points:
        if runs and runs[-1][1] + 1 == cp:
            runs[-1][1] = cp
        else:
            runs.append([cp, cp])
    return runs


def database_text(out_dir):
    lines = []
    for name, family, priority, stem in DATABASE:
        lines += [f"name {name}", f"family {family}", f"priority {priority}"]
        runs = coverage_runs(os.path.join(out_dir, FONT_FILES[stem][0]))
        lines += [f"range {first:x} {last:x}" for first, last in runs]
        lines.append("")
    return "\n".join(lines)


def assembly(blobs):
    """One object holding every file: a symbol for its bytes and one for its size, hidden so
    that an executable that exports its symbols does not offer them to the libraries it loads."""
    out = ['.section .rodata', '']
    for symbol, path in blobs:
        size = os.path.getsize(path)
        quoted = path.replace("\\", "\\\\").replace('"', '\\"')
        out += [
            f'.global {symbol}', f'.hidden {symbol}', f'.type {symbol}, @object', '.balign 16',
            f'{symbol}:',
            f'.incbin "{quoted}"', f'.size {symbol}, {size}',
            f'.global {symbol}_size', f'.hidden {symbol}_size', f'.type {symbol}_size, @object',
            '.balign 8',
            f'{symbol}_size:', f'.quad {size}', f'.size {symbol}_size, 8', '']
    out.append('.section .note.GNU-stack,"",@progbits')
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--inter", required=True, help="the inter-ui package folder")
    parser.add_argument("--devanagari", required=True,
                        help="the @fontsource-variable/noto-sans-devanagari package folder")
    parser.add_argument("--jetbrains", required=True, help="fonts-jetbrains-mono's font folder")
    parser.add_argument("--noto-cjk", required=True, help="NotoSansCJK-Regular.ttc")
    parser.add_argument("--license", action="append", default=[],
                        help="name=path: a licence text shipped under that name and embedded")
    parser.add_argument("--out", required=True, help="folder for the prepared files")
    parser.add_argument("--licenses-out", required=True, help="folder the licences are copied to")
    parser.add_argument("--asm", required=True, help="the assembly file to write")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.licenses_out, exist_ok=True)
    path = {stem: os.path.join(args.out, entry[0]) for stem, entry in FONT_FILES.items()}

    woff2_to_ttf(os.path.join(args.inter, "variable", "InterVariable.woff2"),
                 path["Ombrine_Variable_ttf"])
    woff2_to_ttf(os.path.join(args.inter, "variable", "InterVariable-Italic.woff2"),
                 path["Ombrine_Variable_Italic_ttf"])
    woff2_to_ttf(os.path.join(args.devanagari, "files",
                              "noto-sans-devanagari-devanagari-standard-normal.woff2"),
                 path["NotoSansDevanagari_wdth_wght__ttf"])
    shutil.copyfile(os.path.join(args.jetbrains, "JetBrainsMono-Regular.ttf"),
                    path["JetBrainsMono_wght__ttf"])
    shutil.copyfile(os.path.join(args.jetbrains, "JetBrainsMono-Italic.ttf"),
                    path["JetBrainsMono_Italic_wght__ttf"])
    # The face keeps the collection's own modification time: a build's fonts are the same bytes
    # whenever they are prepared.
    collection = TTCollection(args.noto_cjk, lazy=True, recalcTimestamp=False)
    collection.fonts[NOTO_CJK_SC_FACE].save(path["NotoSansSC_wdth_wght__ttf"])
    collection.close()

    for stem, (_, family, version, axes, features) in FONT_FILES.items():
        check_font(path[stem], family, version, axes, features)

    database = os.path.join(args.out, "database.txt")
    with open(database, "w", encoding="ascii", newline="\n") as f:
        f.write(database_text(args.out))

    blobs = [("data_database_txt", database)]
    blobs += [(f"data_{stem}", path[stem]) for stem in FONT_FILES]
    for entry in args.license:
        name, _, source = entry.partition("=")
        target = os.path.join(args.licenses_out, os.path.basename(name))
        shutil.copyfile(source, target)
        blobs.append(("data_license_" + re.sub(r"[^A-Za-z0-9]", "_", name), target))
    text = assembly([(symbol, os.path.abspath(p)) for symbol, p in blobs])
    with open(args.asm + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(args.asm + ".tmp", args.asm)


if __name__ == "__main__":
    main()
