"""Whole-inventory expectations of the device images.

Every cubin holds exactly 774 kernels, and each belongs to exactly one family
that a test folder's hook lists in its ``inventory()``:

| family             | kernels | working bodies in   | parameter bytes            |
|--------------------|---------|---------------------|----------------------------|
| batched GEMV       | 144     | every image         | 64                         |
| plain GEMM Sm80    | 90      | sm_80, sm_86, sm_89 | 432 / 408 / 400 by epilogue |
| plain GEMM Sm75    | 30      | sm_75               | as Sm80                    |
| plain GEMM Sm70    | 30      | none                | as Sm80                    |
| residual GEMM Sm80 | 288     | sm_80, sm_86, sm_89 | 488                        |
| residual GEMM Sm75 | 96      | sm_75               | 488                        |
| residual GEMM Sm70 | 96      | none                | 488                        |

A kernel no family claims (a test kernel linked into the product, a stray
instantiation), one that two families claim, one that a family does not expect
or holds twice, and a family's kernel missing from a cubin each fail with the
kernel's name; a stray is removed, never added to the expectations. Every
claimed kernel has its family's parameter block, no static shared memory,
stack or local memory, and a working body exactly in its family's working
images. The same rules hold per cubin for a one-architecture build. Prints per
cubin the totals, the working and empty bodies and the kernels of each family.
"""

import collections
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import check_images  # noqa: E402

KERNELS_PER_CUBIN = 774


def families():
    """The families of every hook that lists an inventory."""
    rows = []
    for _, module in check_images.load_hooks():
        if hasattr(module, "inventory"):
            rows += module.inventory()
    return rows


def named(names, shown=3):
    names = sorted(names)
    return ", ".join(names[:shown]) + (f" and {len(names) - shown} more" if len(names) > shown else "")


def audit(images, families, kernels_per_cubin):
    """Failure texts of the inventory {arch: [Kernel]} against the families."""
    failures = []
    for arch, kernels in sorted(images.items()):
        where = f"sm_{arch}"
        if len(kernels) != kernels_per_cubin:
            failures.append(f"{where}: {len(kernels)} kernels, expected {kernels_per_cubin}")
        seen = {f.name: collections.Counter() for f in families}
        unclaimed, claimed_twice = [], collections.defaultdict(list)
        unexpected = collections.defaultdict(list)
        working = 0
        for k in kernels:
            claims = [(f, label) for f in families for label in [f.label(k)] if label is not None]
            if not claims:
                unclaimed.append(k.name or k.mangled)
                continue
            if len(claims) > 1:
                claimed_twice[" and ".join(f.name for f, _ in claims)].append(k.name or k.mangled)
                continue
            family, label = claims[0]
            seen[family.name][label] += 1
            if label not in family.expected:
                unexpected[family.name].append(label)
                continue
            failures += check_images.body_failures(f"{where} {family.name} {label}", k, family.works_in(arch),
                                                   family.param_bytes_of(k))
            working += not check_images.is_empty_body(k)
        if unclaimed:
            failures.append(f"{where}: {len(unclaimed)} kernels of no family: {named(unclaimed)}")
        for owners, names in claimed_twice.items():
            failures.append(f"{where}: {len(names)} kernels claimed by {owners}: {named(names)}")
        for name, labels in unexpected.items():
            failures.append(f"{where}: {len(labels)} unexpected {name} kernels: {named(labels)}")
        for family in families:
            found = seen[family.name]
            missing = family.expected - set(found)
            if missing:
                failures.append(f"{where}: {len(missing)} {family.name} kernels missing: {named(missing)}")
            twice = [label for label, n in found.items() if n > 1]
            if twice:
                failures.append(f"{where}: {family.name} kernels present more than once: {named(twice)}")
        counts = ", ".join(f"{f.name} {sum(seen[f.name].values())}" for f in families)
        print(f"  inventory {where}: {len(kernels)} kernels, {working} working / {len(kernels) - working} empty "
              f"bodies ({counts})")
    return failures


def check(images):
    return audit(images, families(), KERNELS_PER_CUBIN)
