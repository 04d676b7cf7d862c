"""Device-image expectations of the plain mixed-type GEMM kernels.

Every cubin carries the same plain GEMM kernels (cutlass::Kernel over
GemmFpAIntB), one family per architecture tag:

- Sm80: 90 kernels, 2 weight widths x 5 epilogues x 3 tiles x 3 pipeline
  depths (the multistage main loop); working bodies in sm_80, sm_86, sm_89;
- Sm75: 30 kernels, 2 weight widths x 5 epilogues x 3 tiles, two stages (the
  two-stage main loop); working bodies in sm_75 only;
- Sm70: 30 kernels, the same set over the Volta pieces; no image of this build
  is for 7.0 to 7.4, so every one of them is an empty body in every cubin.

Every other image holds empty bodies. The parameter block is 432, 408 or 400
bytes by output operator, and no kernel uses static shared memory, stack or
local memory. Prints the registers of the working bodies per tile, for the
Ampere-class kernels against the register budget of the tile (printed, not
enforced).

Kernels are classified from their mangled names.
"""

import collections
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
# The per-kernel rule, shared with the other GEMM hooks through this module.
from check_images import Family, body_failures  # noqa: E402,F401

WORKING_ARCHS = {80, 86, 89}

EPILOGUES = ("NoBias", "Bias", "BiasReLU", "BiasSilu", "BiasMcGelu")
PARAM_BYTES = {"NoBias": 432, "Bias": 432, "BiasReLU": 408, "BiasSilu": 400, "BiasMcGelu": 400}
# Registers per thread by (weight bits, tile M): about 92 for M = 32, then
# 158-160 / 128-130 for M = 64 and 250-254 / 208-210 for M = 128 (8-bit / 4-bit).
REGISTER_BUDGET = {(8, 32): 92, (4, 32): 92, (8, 64): 160, (4, 64): 130, (8, 128): 254, (4, 128): 210}

# Per architecture tag: the images with working bodies, the pipeline depths, the
# family's name in reports and its register budget (None: printed only).
FAMILIES = {
    "Sm80": {"working": WORKING_ARCHS, "stages": (2, 3, 4), "name": "Ampere-class GEMM", "budget": REGISTER_BUDGET},
    "Sm75": {"working": {75}, "stages": (2,), "name": "Turing GEMM", "budget": None},
    "Sm70": {"working": set(), "stages": (2,), "name": "Volta GEMM", "budget": None},
}


def plain_gemm_family(mangled):
    """The architecture tag of a plain GEMM kernel ("Sm80", "Sm75", "Sm70"), or None."""
    if not mangled.startswith("_ZN7cutlass6KernelINS_4gemm6kernel11GemmFpAIntBI"):
        return None
    tag = re.search(r"4(Sm\d\d)ELb1EEEEEvNT_6ParamsE$", mangled)
    return tag.group(1) if tag and tag.group(1) in FAMILIES else None


def is_plain_ampere_gemm(mangled):
    return plain_gemm_family(mangled) == "Sm80"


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
    if tile is None:
        return None
    if "14DqMmaPipelined" in mangled:
        stages = 2
    else:
        # The multistage depth is the main loop's argument before its weight converter.
        found = re.search(r"Li(\d+)ENS_45FastInterleavedAndBiasedNumericArrayConverter", mangled)
        stages = int(found.group(1)) if found else 0
    return bits, epilogue, int(tile.group(1)), stages


def expected_keys(expect):
    """(weight bits, epilogue, tile M, stages) of every kernel of one family."""
    return {(b, e, t, s) for b in (8, 4) for e in EPILOGUES for t in (32, 64, 128) for s in expect["stages"]}


def describe(key):
    bits, epilogue, tile, stages = key
    return f"int{bits} {epilogue} {tile}x128x64 stages {stages}"


def print_registers(family, registers, budget=REGISTER_BUDGET):
    """One line per image: registers per (weight bits, tile M), against the budget
    where there is one."""
    for arch in sorted(registers):
        def entry(bits, tile, r):
            if budget is None:
                return f"int{bits} M={tile}: {min(r)}-{max(r)}"
            return (f"int{bits} M={tile}: {min(r)}-{max(r)} / {budget[(bits, tile)]}"
                    + (" OVER" if max(r) > budget[(bits, tile)] else ""))

        summary = ", ".join(entry(bits, tile, r)
                            for (bits, tile), r in sorted(registers[arch].items(), key=lambda i: (-i[0][0], i[0][1])))
        print(f"  {family} registers sm_{arch} ({'fewest-most' if budget is None else 'fewest-most / budget'}): "
              f"{summary}")


def check(images):
    failures = []
    registers = {family: collections.defaultdict(dict) for family in FAMILIES}  # arch -> (bits, tile) -> [regs]
    for arch, kernels in sorted(images.items()):
        by_family = collections.defaultdict(list)
        for k in kernels:
            family = plain_gemm_family(k.mangled)
            if family:
                by_family[family].append(k)
        for family, expect in FAMILIES.items():
            gemm = by_family[family]
            expected = expected_keys(expect)
            if len(gemm) != len(expected):
                failures.append(f"sm_{arch}: {len(gemm)} {expect['name']} kernels, expected {len(expected)}")
            working = arch in expect["working"]
            seen = set()
            for k in gemm:
                key = classify(k.mangled)
                if key is None:
                    failures.append(f"sm_{arch}: cannot classify {k.mangled[:120]}...")
                    continue
                seen.add(key)
                bits, epilogue, tile, stages = key
                label = f"sm_{arch} {family} {describe(key)}"
                failures += body_failures(label, k, working, PARAM_BYTES[epilogue])
                if working:
                    registers[family][arch].setdefault((bits, tile), []).append(k.regs)
            if gemm and seen != expected:
                missing = sorted(expected - seen)[:4]
                failures.append(f"sm_{arch}: {expect['name']} instance set incomplete or unclassified, "
                                f"missing e.g. {missing}")

    for family, expect in FAMILIES.items():
        print_registers(expect["name"], registers[family], expect["budget"])
    return failures


def inventory():
    """The three families in the whole-inventory audit, labelled by configuration."""
    def row(tag, expect):
        def label(k):
            if plain_gemm_family(k.mangled) != tag:
                return None
            key = classify(k.mangled)
            return describe(key) if key else k.name

        def param_bytes(k):
            key = classify(k.mangled)
            return PARAM_BYTES[key[1]] if key else None

        return Family(f"plain GEMM {tag}", label, frozenset(describe(key) for key in expected_keys(expect)),
                      frozenset(expect["working"]), param_bytes)

    return [row(tag, expect) for tag, expect in FAMILIES.items()]
