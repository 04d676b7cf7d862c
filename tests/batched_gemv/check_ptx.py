#!/usr/bin/env python3
"""Checks the PTX of batched-GEMV kernel units: every kernel converts its weight
codes with byte permutes or three-input logic and paired half-precision
arithmetic, and no kernel holds an integer-to-float conversion.

    check_ptx.py <unit.ptx>[;<unit.ptx>...] ...
"""

import re
import sys

KERNEL = "weight_only_batched_gemv_wrapper"
KERNELS_PER_UNIT = 18
INT_TO_FLOAT = re.compile(r"\bcvt(?:\.[a-z]+)*\.(?:f16|f16x2|bf16|bf16x2|f32|f64)\.[su](?:8|16|32|64)\b")
# Mangled template argument of the weight width: ...WeightOnlyQuantTypeE0 (4-bit) or E1 (8-bit).
WIDTH = re.compile(r"WeightOnlyQuantTypeE([01])")
NEEDED = {
    "0": ("lop3.b32", "add.rn.f16x2", "fma.rn.f16x2"),  # (v & mask) | 0x6400..., -1032, x/16 - 72
    "1": ("prmt.b32", "add.rn.f16x2", "fma.rn.f16x2"),  # 0x64 filler permute, -1152
}


def entries(text):
    """(name, body) of every kernel entry of a PTX file."""
    heads = list(re.finditer(r"^\s*\.(?:visible\s+)?\.entry\s+(\S+?)\s*\(", text, re.M))
    for i, head in enumerate(heads):
        end = heads[i + 1].start() if i + 1 < len(heads) else len(text)
        yield head.group(1), text[head.end():end]


def check_file(path):
    failures = []
    with open(path) as f:
        text = f.read()
    kernels = [(name, body) for name, body in entries(text) if KERNEL in name]
    if len(kernels) != KERNELS_PER_UNIT:
        failures.append(f"{path}: {len(kernels)} batched-GEMV kernels, expected {KERNELS_PER_UNIT}")
    for name, body in kernels:
        bad = INT_TO_FLOAT.findall(body)
        if bad:
            failures.append(f"{path}: {name}: integer-to-float conversions {sorted(set(bad))}")
        width = WIDTH.search(name)
        for instruction in NEEDED[width.group(1)] if width else ():
            if instruction not in body:
                failures.append(f"{path}: {name}: no {instruction}")
    return failures, len(kernels)


def main(argv):
    paths = [p for arg in argv for p in arg.split(";") if p]
    if not paths:
        print(__doc__)
        return 2
    failures = []
    for path in paths:
        found, count = check_file(path)
        failures += found
        print(f"{path}: {count} kernels")
    for failure in failures:
        print("FAIL:", failure)
    print("batched-GEMV PTX:", "FAILED" if failures else "OK")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
