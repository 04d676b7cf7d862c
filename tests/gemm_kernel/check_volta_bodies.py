#!/usr/bin/env python3
"""Checks the test-only objects that compile the Volta kernel bodies for sm_75.

Together the objects must hold the 30 Sm70 plain GEMM kernels (2 weight widths x
5 epilogues x 3 tiles, two stages) and the two Sm70 residual-fused kernels of
the compile check's leaves (8-bit SiLU/plus/Identity with tile 128, 4-bit
Identity/multiplies/ReLu with tile 32), each a working body with the parameter
block of its output operator, no static shared memory, stack or local memory;
the machine code of one plain kernel of each main loop (weight width and tile)
and of both residual kernels must hold the 8x8x4 tensor-core instruction
(HMMA.884). Prints the registers per weight width and tile.

    check_volta_bodies.py <object>...
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
from check_images import find_tool, kernel_sass, load_module, read_image  # noqa: E402

plain = load_module(os.path.join(HERE, "image_expectations.py"), "plain_gemm_image_expectations")
residual = load_module(os.path.join(os.path.dirname(HERE), "residual_gemm", "image_expectations.py"),
                       "residual_gemm_image_expectations")

ARCH = 75
VOLTA_MMA = "HMMA.884"
RESIDUAL_LEAVES = {(8, "SiLu", "plus", "Identity", 128, 2), (4, "Identity", "multiplies", "ReLu", 32, 2)}


def main(objects):
    cuobjdump = find_tool("cuobjdump")
    failures = []
    seen = {}
    seen_residual = set()
    registers = {}
    residual_registers = {}
    for obj in objects:
        for k in read_image(cuobjdump, obj, ARCH):
            if residual.residual_tag(k.mangled) == "Sm70":
                key = residual.classify(k.name)
                parts = residual.BY_TAG["Sm70"].parts
                if key is None or key in seen_residual or any(part not in k.name for part in parts):
                    failures.append(f"{'duplicate' if key in seen_residual else 'unclassified'} residual kernel "
                                    f"{k.name[:160]}...")
                    continue
                seen_residual.add(key)
                label = f"sm_{ARCH} Sm70 residual {residual.describe(key)}"
                failures += plain.body_failures(label, k, True, residual.PARAM_BYTES)
                if VOLTA_MMA not in kernel_sass(obj, ARCH, k.mangled):
                    failures.append(f"{label}: machine code lacks {VOLTA_MMA}")
                residual_registers.setdefault((key[0], key[4]), []).append(k.regs)
                continue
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
    if seen_residual != RESIDUAL_LEAVES:
        failures.append(f"Volta residual kernels {sorted(seen_residual)}, expected {sorted(RESIDUAL_LEAVES)}")
    plain.print_registers("Volta GEMM (compile check)", {ARCH: registers}, None)
    plain.print_registers("Volta residual GEMM (compile check)", {ARCH: residual_registers}, None)
    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"Volta bodies for sm_{ARCH}: {'FAILED' if failures else 'OK'} "
          f"({len(seen)} kernels, {len(seen_residual)} residual)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
