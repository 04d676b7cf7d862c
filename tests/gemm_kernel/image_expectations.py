"""Device-image expectations of the Ampere-class mixed-type GEMM kernels.

Every cubin carries the same 90 plain GEMM kernels (cutlass::Kernel over
GemmFpAIntB with the Sm80 tag): 2 weight widths x 5 epilogues x 3 tiles x 3
pipeline depths. Their bodies are compiled only into the sm_80, sm_86 and sm_89
images; sm_75 and sm_90 hold empty bodies. The parameter block is 432, 408 or
400 bytes by output operator, and no kernel uses static shared memory, stack or
local memory. Prints the registers of the working bodies per tile against the
register budget of the tile (printed, not enforced).

Kernels are classified from their mangled names (c++filt does not demangle
every one of them).
"""

import collections
import re

WORKING_ARCHS = {80, 86, 89}
# An empty body is a handful of instructions.
EMPTY_CODE_BYTES = 512
EMPTY_REGISTERS = 8

EPILOGUES = ("NoBias", "Bias", "BiasReLU", "BiasSilu", "BiasMcGelu")
PARAM_BYTES = {"NoBias": 432, "Bias": 432, "BiasReLU": 408, "BiasSilu": 400, "BiasMcGelu": 400}
# Registers per thread by (weight bits, tile M): about 92 for M = 32, then
# 158-160 / 128-130 for M = 64 and 250-254 / 208-210 for M = 128 (8-bit / 4-bit).
REGISTER_BUDGET = {(8, 32): 92, (4, 32): 92, (8, 64): 160, (4, 64): 130, (8, 128): 254, (4, 128): 210}


def is_plain_ampere_gemm(mangled):
    return (mangled.startswith("_ZN7cutlass6KernelINS_4gemm6kernel11GemmFpAIntBI")
            and re.search(r"4Sm80ELb1EEEEEvNT_6ParamsE$", mangled) is not None)


def classify(mangled):
    """(weight bits, epilogue, tile M, stages) of one kernel, or None."""
    bits = 4 if "15integer_subbyteILi4ELb0EE" in mangled else 8
    tile = re.search(r"9GemmShapeILi(\d+)ELi128ELi64EEE", mangled)
    if "LinearCombinationRelu" in mangled:
        epilogue = "BiasReLU"
    elif "4SiLu" in mangled:
        epilogue = "BiasSilu"
    elif "GELU_taylor_fixed" in mangled:
        epilogue = "BiasMcGelu"
    else:
        kind = re.search(r"9ScaleType4KindE(\d)E", mangled)
        if kind is None:
            return None
        epilogue = "NoBias" if kind.group(1) == "0" else "Bias"
    # The pipeline depth is the main loop's argument before its weight converter.
    stages = re.search(r"Li(\d+)ENS_45FastInterleavedAndBiasedNumericArrayConverter", mangled)
    if tile is None:
        return None
    return bits, epilogue, int(tile.group(1)), int(stages.group(1)) if stages else 0


def body_failures(label, k, working, param_bytes):
    """Failures of one kernel: parameter bytes, static shared memory, spills, and a
    working body exactly in the working images."""
    failures = []
    if k.param_bytes != param_bytes:
        failures.append(f"{label}: parameter block {k.param_bytes} bytes, expected {param_bytes}")
    if k.shared != 0:
        failures.append(f"{label}: {k.shared} bytes of static shared memory")
    if k.local != 0 or k.stack != 0:
        failures.append(f"{label}: local memory {k.local}, stack {k.stack} (spills)")
    empty = k.text_bytes <= EMPTY_CODE_BYTES and k.regs <= EMPTY_REGISTERS
    if working and empty:
        failures.append(f"{label}: empty body ({k.text_bytes} bytes, {k.regs} registers)")
    if not working and not empty:
        failures.append(f"{label}: working body ({k.text_bytes} bytes, {k.regs} registers) in a foreign image")
    return failures


def print_registers(family, registers):
    """One line per image: registers per (weight bits, tile M) against the budget."""
    for arch in sorted(registers):
        summary = ", ".join(
            f"int{bits} M={tile}: {min(r)}-{max(r)} / {REGISTER_BUDGET[(bits, tile)]}"
            + (" OVER" if max(r) > REGISTER_BUDGET[(bits, tile)] else "")
            for (bits, tile), r in sorted(registers[arch].items(), key=lambda i: (-i[0][0], i[0][1])))
        print(f"  {family} registers sm_{arch} (fewest-most / budget): {summary}")


def check(images):
    failures = []
    registers = collections.defaultdict(dict)  # arch -> (bits, tile) -> [regs]
    for arch, kernels in sorted(images.items()):
        gemm = [k for k in kernels if is_plain_ampere_gemm(k.mangled)]
        if len(gemm) != 90:
            failures.append(f"sm_{arch}: {len(gemm)} Ampere-class GEMM kernels, expected 90")
        working = arch in WORKING_ARCHS
        seen = set()
        for k in gemm:
            key = classify(k.mangled)
            if key is None:
                failures.append(f"sm_{arch}: cannot classify {k.mangled[:120]}...")
                continue
            seen.add(key)
            bits, epilogue, tile, stages = key
            label = f"sm_{arch} int{bits} {epilogue} {tile}x128x64 stages {stages}"
            failures += body_failures(label, k, working, PARAM_BYTES[epilogue])
            if working:
                registers[arch].setdefault((bits, tile), []).append(k.regs)
        expected = {(b, e, t, s) for b in (8, 4) for e in EPILOGUES for t in (32, 64, 128) for s in (2, 3, 4)}
        if gemm and seen != expected:
            missing = sorted(expected - seen)[:4]
            failures.append(f"sm_{arch}: instance set incomplete or unclassified, missing e.g. {missing}")

    print_registers("Ampere-class GEMM", registers)
    return failures
