"""Device-image expectations of the batched GEMV.

Every architecture's image holds exactly the 144 kernels
``weight_only_batched_gemv_wrapper<...>`` (eight units of 18), each with a
working body (not an empty stub), the 64-byte parameter block, no stack and
no local memory (so no spills). ``check(images)`` is called by
tools/check_images.py with {arch: [Kernel]} and prints each family's registers
against its budget; ``register_summary(images)`` gives the register ranges per
kernel family for reports.
"""

import itertools
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
from check_images import Family  # noqa: E402

NAME = "larkspire::kernels::weight_only_batched_gemv_wrapper<"
PARAMETERS = ("(unsigned char const*, __half const*, __half const*, __half const*, __half const*, "
              "__half const*, __half*, int, int)")
PARAMETER_BYTES = 64
# An empty body is a few instructions (128-256 bytes, 4 registers); these
# kernels are several kilobytes.
MIN_CODE_BYTES = 1024
MIN_REGISTERS = 16

# Register budget of one kernel, over the images and both input-scale variants,
# per unit; the 4-bit per-channel kernels of four rows: 128 without input
# scales, 148 with them. Above it a block fewer may fit on a multiprocessor.
# Printed, not enforced.
REGISTER_BUDGET = {"Bs1Int4b": 62, "Bs1Int8b": 54, "Bs2Int4b": 68, "Bs2Int8b": 62,
                   "Bs3Int4b": 72, "Bs3Int8b": 64, "Bs4Int4b": 148, "Bs4Int8b": 71}


def register_budget(unit, kind, input_scales):
    if unit == "Bs4Int4b" and kind == "per-channel" and not input_scales:
        return 128
    return REGISTER_BUDGET[unit]


def _shape(rows, four_bit, group_wise):
    """(column groups per block, threads per block) of the launcher table."""
    if group_wise:
        return (2, 256 if rows <= 2 else 128)
    if four_bit:
        return {1: (1, 192), 2: (2, 128), 3: (2, 256), 4: (4, 256)}[rows]
    return (2, 256)


def expected_kernels():
    """Demangled names of the 144 kernels, mapped to (unit, scale kind, input scales)."""
    names = {}
    flag = {False: "false", True: "true"}
    for rows, four_bit in itertools.product((1, 2, 3, 4), (True, False)):
        unit = f"Bs{rows}Int{4 if four_bit else 8}b"
        scales = [("per-channel", "larkspire::kernels::WeightOnlyPerChannel", False, False)]
        for group, zeros, bias in itertools.product((64, 128), (True, False), (True, False)):
            scales.append(("group-wise", f"larkspire::kernels::WeightOnlyGroupWise<{group}>", zeros, bias))
        for kind, tag, zeros, bias in scales:
            groups, threads = _shape(rows, four_bit, kind == "group-wise")
            for input_scales in (False, True):
                name = (f"void {NAME}__half, (larkspire::kernels::WeightOnlyQuantType){0 if four_bit else 1}, "
                        f"{tag}, larkspire::kernels::IdentityActivation, {flag[zeros]}, {flag[bias]}, "
                        f"{flag[input_scales]}, {groups}, {rows}, {threads}>{PARAMETERS}")
                names[name] = (unit, kind, input_scales)
    return names


def check(images):
    expected = expected_kernels()
    failures = []
    if len(expected) != 144:
        failures.append(f"expectation table holds {len(expected)} kernels, not 144")
    for arch, kernels in sorted(images.items()):
        gemv = [k for k in kernels if NAME in k.name]
        found = {}
        for k in gemv:
            found.setdefault(k.name, []).append(k)
        missing = sorted(set(expected) - set(found))
        extra = sorted(set(found) - set(expected))
        twice = sorted(name for name, ks in found.items() if len(ks) > 1)
        if missing:
            failures.append(f"sm_{arch}: {len(missing)} batched-GEMV kernels missing, e.g. {missing[0]}")
        if extra:
            failures.append(f"sm_{arch}: {len(extra)} unexpected batched-GEMV kernels, e.g. {extra[0]}")
        if twice:
            failures.append(f"sm_{arch}: batched-GEMV kernels in more than one cubin, e.g. {twice[0]}")
        for k in gemv:
            problems = []
            if k.stack:
                problems.append(f"stack {k.stack}")
            if k.local:
                problems.append(f"local memory {k.local} (spills)")
            if k.param_bytes != PARAMETER_BYTES:
                problems.append(f"parameter block {k.param_bytes} bytes")
            if k.text_bytes < MIN_CODE_BYTES or k.regs < MIN_REGISTERS:
                problems.append(f"no working body ({k.text_bytes} bytes of code, {k.regs} registers)")
            if problems:
                failures.append(f"sm_{arch}: {k.name}: {', '.join(problems)}")
    print_register_budgets(images, expected)
    return failures


def inventory():
    """The family in the whole-inventory audit: working in every image, labelled by name."""
    return [Family("batched GEMV", lambda k: k.name if NAME in k.name else None, frozenset(expected_kernels()), None,
                   PARAMETER_BYTES)]


def print_register_budgets(images, expected):
    """One line per unit: registers of each scale kind over all images against the budget."""
    families = {}  # (unit, kind) -> [fewest, most, budget shown, over]
    for kernels in images.values():
        for k in kernels:
            key = expected.get(k.name)
            if key is None:
                continue
            unit, kind, input_scales = key
            budget = register_budget(unit, kind, input_scales)
            f = families.setdefault((unit, kind), [k.regs, k.regs, set(), False])
            f[0], f[1] = min(f[0], k.regs), max(f[1], k.regs)
            f[2].add(budget)
            f[3] = f[3] or k.regs > budget
    if not families:
        return
    print("  batched-GEMV registers, all images (fewest-most / budget):")
    for unit in REGISTER_BUDGET:
        parts = []
        for kind in ("per-channel", "group-wise"):
            if (unit, kind) in families:
                lo, hi, budgets, over = families[(unit, kind)]
                shown = "/".join(str(b) for b in sorted(budgets))
                parts.append(f"{kind} {lo}-{hi} / {shown}{' OVER' if over else ''}")
        print(f"    {unit}: {', '.join(parts)}")


def register_summary(images):
    """{(unit, scale kind): (fewest, most registers, smallest, largest code)} over all images."""
    expected = expected_kernels()
    summary = {}
    for kernels in images.values():
        for k in kernels:
            key = expected.get(k.name)
            if key is None:
                continue
            family = key[:2]
            lo, hi, small, large = summary.get(family, (k.regs, k.regs, k.text_bytes, k.text_bytes))
            summary[family] = (min(lo, k.regs), max(hi, k.regs), min(small, k.text_bytes), max(large, k.text_bytes))
    return summary


if __name__ == "__main__":
    # Register ranges of a built object: image_expectations.py <file>
    import check_images

    cuobjdump = check_images.find_tool("cuobjdump")
    archs, _ = check_images.list_archs(cuobjdump, sys.argv[1])
    images = {a: check_images.read_image(cuobjdump, sys.argv[1], a) for a in archs}
    for failure in check(images):
        print("FAIL:", failure)
    for (unit, kind), (lo, hi, small, large) in sorted(register_summary(images).items()):
        print(f"{unit:9} {kind:12} registers {lo:3}-{hi:3}  code {small}-{large} bytes")
