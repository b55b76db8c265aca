#!/usr/bin/env python3
"""Embeds WGSL shaders in the runtime: one byte array and its length per file, named after it
(test.wgsl -> kShaderTestWgsl, kShaderTestWgslLength)."""
import argparse
import pathlib


def symbol(path: pathlib.Path) -> str:
    return "kShader" + "".join(part.capitalize() for part in path.name.replace(".", "_").split("_"))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("shaders", nargs="+")
    args = parser.parse_args()
    lines = ["// Generated from data/shaders: do not edit.", '#include "render/shaders.h"', "",
             "namespace zv {", ""]
    for name in args.shaders:
        path = pathlib.Path(name)
        data = path.read_bytes()
        name = symbol(path)
        body = ",".join(str(b) for b in data)
        lines.append(f"extern const char {name}[] = {{{body},0}};")
        lines.append(f"extern const u64 {name}Length = {len(data)};")
    lines += ["", "} // namespace zv"]
    pathlib.Path(args.out).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
