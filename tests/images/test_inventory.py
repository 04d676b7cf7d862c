"""The whole-inventory audit over a small made-up inventory: two families in
two cubins pass as built, and each fault fails with a text naming the kernel."""

import dataclasses
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
from check_images import Family, Kernel, load_module  # noqa: E402

inventory = load_module(os.path.join(HERE, "image_expectations.py"), "inventory_expectations")

WORKING = dict(regs=64, text_bytes=4096)
EMPTY = dict(regs=4, text_bytes=128)

# "gemm_*" kernels work in sm_80 only and take 432 bytes, "gemv_*" work
# everywhere and take 64.
FAMILIES = [
    Family("gemm", lambda k: k.name if k.name.startswith("gemm_") else None, frozenset({"gemm_a", "gemm_b"}),
           frozenset({80}), 432),
    Family("gemv", lambda k: k.name if "gemv" in k.name else None, frozenset({"gemv_a"}), None,
           lambda k: 64),
]


def built():
    return {arch: [Kernel(name, name, param_bytes=432, **(WORKING if arch == 80 else EMPTY))
                   for name in ("gemm_a", "gemm_b")] + [Kernel("gemv_a", "gemv_a", param_bytes=64, **WORKING)]
            for arch in (75, 80)}


def replace(images, arch, name, **fields):
    images[arch] = [dataclasses.replace(k, **fields) if k.name == name else k for k in images[arch]]


def drop(images):
    images[80] = [k for k in images[80] if k.name != "gemm_b"]


def stray(images):
    images[75].append(Kernel("test_only_kernel", "test_only_kernel", param_bytes=16, **WORKING))


def claimed_twice(images):
    images[80] = [dataclasses.replace(k, name="gemm_gemv") if k.name == "gemv_a" else k for k in images[80]]


# (fault, the kernel it concerns, what the failure says about it)
FAULTS = [
    ("missing kernel", drop, "gemm_b", "missing"),
    ("extra kernel", stray, "test_only_kernel", "kernels of no family"),
    ("kernel claimed twice", claimed_twice, "gemm_gemv", "claimed by gemm and gemv"),
    ("working body in a foreign image", lambda images: replace(images, 75, "gemm_a", **WORKING), "gemm_a",
     "working body (4096 bytes, 64 registers) in a foreign image"),
    ("empty body in a working image", lambda images: replace(images, 80, "gemv_a", **EMPTY), "gemv_a",
     "empty body (128 bytes, 4 registers)"),
    ("wrong parameter size", lambda images: replace(images, 80, "gemm_b", param_bytes=408), "gemm_b",
     "parameter block 408 bytes, expected 432"),
]


def test_built_inventory_passes():
    assert inventory.audit(built(), FAMILIES, 3) == []


@pytest.mark.parametrize("fault, name, says", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_fault_fails_naming_the_kernel(fault, name, says):
    images = built()
    fault(images)
    failures = inventory.audit(images, FAMILIES, 3)
    assert [f for f in failures if name in f and says in f], failures
