#!/usr/bin/env python3
"""Build-time report of the last Ninja build that compiled anything, from its .ninja_log.

Prints per family of units (batched GEMV, the plain GEMM units per
architecture tag, the residual GEMM units per tag, the operator units that
include torch, the tests, the rest) the steps, the CPU time (the steps' end
minus start, summed) and the wall time (the time during which at least one of
the family's steps ran), then the ten slowest compile units. With more jobs
than idle cores a step's time includes its waiting for a core.

    build_times.py [build folder or .ninja_log]   (default: build)
"""

import collections
import os
import re
import sys

UNIT_SUFFIXES = (".o", ".obj", ".ptx", ".cubin", ".fatbin")
# Steps of one build agree on their build's start within milliseconds.
BUILD_GAP_MS = 2000
FAMILIES = ["GEMV", "plain sm80", "plain sm75", "plain sm70", "residual sm80", "residual sm75", "residual sm70",
            "operators", "tests", "rest"]


def family(target):
    if target.startswith("tests/"):
        return "tests"
    tag = re.search(r"fpA_intB_gemm_residual_(sm\d\d)_", target)
    if tag:
        return f"residual {tag.group(1)}"
    tag = re.search(r"fpA_intB_gemm_(sm\d\d)_", target)
    if tag:
        return f"plain {tag.group(1)}"
    if "batched_gemv/" in target:
        return "GEMV"
    if target.startswith("torch-ext/") or re.search(r"fpA_intB_gemm_wrapper|torch_utils|torch_binding", target):
        return "operators"
    return "rest"


def last_build(path):
    """(start ms, end ms, target) of each step of the log's last build that
    compiled a unit (a build with nothing to do still re-checks CMake's globs).

    A step's times count from its build's start, and its output's mtime (ns) is
    taken as it ends, so mtime - end is the same for every step of one build;
    this holds after Ninja has rewritten the log in an order of its own. The
    latest line of a target wins; the outputs of one multi-output step count
    once; steps without an output file are left out."""
    latest = {}
    with open(path) as log:
        if not log.readline().startswith("# ninja log v"):
            sys.exit(f"build_times: {path} is not a ninja log")
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 5 and int(fields[2]) > 0:
                start, end, mtime, target, command = fields
                latest[target] = (int(start), int(end), int(mtime) // 1_000_000 - int(end), command)
    builds = []  # steps grouped by build start, oldest first
    for target, (start, end, origin, command) in sorted(latest.items(), key=lambda item: item[1][2]):
        if not builds or origin - builds[-1][-1][2] > BUILD_GAP_MS:
            builds.append([])
        builds[-1].append((start, end, origin, target, command))
    compiled = [b for b in builds if any(step[3].endswith(UNIT_SUFFIXES) for step in b)]
    steps = {}
    for start, end, _, target, command in (compiled or builds or [[]])[-1]:
        steps.setdefault((start, end, command), (start, end, target))
    return list(steps.values())


def covered(intervals):
    """Length of the union of [start, end] intervals."""
    total, reach = 0, None
    for start, end in sorted(intervals):
        if reach is None or start > reach:
            total += end - start
            reach = end
        elif end > reach:
            total += end - reach
            reach = end
    return total


def short(target):
    return re.sub(r"CMakeFiles/[^/]+\.dir/", "", target).replace("__/", "")


def main(args):
    path = args[0] if args else "build"
    if os.path.isdir(path):
        path = os.path.join(path, ".ninja_log")
    steps = last_build(path)
    if not steps:
        sys.exit(f"build_times: no steps in {path}")
    by_family = collections.defaultdict(list)
    for start, end, target in steps:
        by_family[family(target)].append((start, end))
    wall = max(end for _, end, _ in steps) - min(start for start, _, _ in steps)
    cpu = sum(end - start for start, end, _ in steps)
    print(f"build times, last build in {path}: {len(steps)} steps, wall {wall / 1000:.1f} s, "
          f"CPU {cpu / 1000:.1f} s (steps' end - start)")
    print(f"  {'family':<14} {'steps':>5} {'CPU s':>8} {'wall s':>8}")
    for name in FAMILIES:
        spans = by_family.get(name, [])
        if spans:
            print(f"  {name:<14} {len(spans):5d} {sum(e - s for s, e in spans) / 1000:8.1f} "
                  f"{covered(spans) / 1000:8.1f}")
    units = sorted((s for s in steps if s[2].endswith(UNIT_SUFFIXES)), key=lambda s: s[0] - s[1])
    print("  ten slowest units:")
    for start, end, target in units[:10]:
        print(f"  {(end - start) / 1000:8.1f} s  {family(target):<14} {short(target)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
