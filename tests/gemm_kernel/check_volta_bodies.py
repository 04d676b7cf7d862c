#!/usr/bin/env python3
"""Checks the test-only objects that compile the Volta kernel bodies for sm_75.

Together the objects must hold the 30 Sm70 plain GEMM kernels (2 weight widths x
5 epilogues x 3 tiles, two stages), each a working body with the parameter
block of its output operator, no static shared memory, stack or local memory;
the machine code of one kernel of each main loop (weight width and tile) must
hold the 8x8x4 tensor-core instruction (HMMA.884). Prints the registers per
weight width and tile.

    check_volta_bodies.py <object>...
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
from check_images import find_tool, kernel_sass, load_module, read_image  # noqa: E402

plain = load_module(os.path.join(HERE, "image_expectations.py"), "plain_gemm_image_expectations")

ARCH = 75
VOLTA_MMA = "HMMA.884"


def main(objects):
    cuobjdump = find_tool("cuobjdump")
    failures = []
    seen = {}
    registers = {}
    for obj in objects:
        for k in read_image(cuobjdump, obj, ARCH):
            if plain.plain_gemm_family(k.mangled) != "Sm70":
                continue
            key = plain.classify(k.mangled)
            if key is None or key in seen:
                failures.append(f"{'duplicate' if key else 'unclassified'} kernel {k.mangled[:120]}...")
                continue
            seen[key] = k
            bits, epilogue, tile, stages = key
            label = f"sm_{ARCH} Sm70 int{bits} {epilogue} {tile}x128x64 stages {stages}"
            failures += plain.body_failures(label, k, True, plain.PARAM_BYTES[epilogue])
            # The instruction, in one kernel of each main loop (width and tile).
            if (bits, tile) not in registers and VOLTA_MMA not in kernel_sass(obj, ARCH, k.mangled):
                failures.append(f"{label}: machine code lacks {VOLTA_MMA}")
            registers.setdefault((bits, tile), []).append(k.regs)
    expected = {(b, e, t, 2) for b in (8, 4) for e in plain.EPILOGUES for t in (32, 64, 128)}
    if set(seen) != expected:
        failures.append(f"{len(seen)} Volta kernels, expected 30; missing e.g. {sorted(expected - set(seen))[:3]}")
    plain.print_registers("Volta GEMM (compile check)", {ARCH: registers}, None)
    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"Volta bodies for sm_{ARCH}: {'FAILED' if failures else 'OK'} ({len(seen)} kernels)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
