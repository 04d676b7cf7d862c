#!/usr/bin/env python3
"""Lists and checks the device images carried by a built shared object.

For each embedded cubin it lists every kernel with its resource use (registers,
stack, local memory, static shared memory, parameter bytes, code size), checks
that the cubins are exactly the expected architectures and that no PTX is
embedded, then runs the expectation hooks of the test folders
(tests/*/image_expectations.py, each with a function
``check(images) -> list[str]`` returning failure texts). A hook that owns
kernel families also lists them in ``inventory() -> list[Family]``: the
whole-inventory hook (tests/images) requires every kernel of every cubin to
belong to exactly one of them.

    check_images.py <file.so> [--archs 75,80,86,89,90] [--quiet]
"""

import argparse
import dataclasses
import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import typing

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclasses.dataclass
class Kernel:
    mangled: str
    name: str = ""  # demangled
    regs: int = 0
    stack: int = 0
    local: int = 0
    shared: int = 0  # static shared memory the kernel declares
    reserved_shared: int = 0  # the system's reservation (sm_90 and later), not the kernel's own
    param_bytes: int = 0
    text_bytes: int = 0
    image: str = ""  # the file that holds it, for hooks that disassemble


# From sm_90 on, ptxas reserves 1 KiB of shared memory per kernel for the
# system (symbol __nv_reservedSMEM_*), and cuobjdump counts it in the kernel's
# SHARED figure; it is no shared memory of the kernel's own.
RESERVED_SHARED_BYTES = 1024
RESERVED_SHARED_SYMBOL = "__nv_reservedSMEM"

# A body that returns at once is a handful of instructions.
EMPTY_CODE_BYTES = 512
EMPTY_REGISTERS = 8


def is_empty_body(k):
    return k.text_bytes <= EMPTY_CODE_BYTES and k.regs <= EMPTY_REGISTERS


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
    empty = is_empty_body(k)
    if working and empty:
        failures.append(f"{label}: empty body ({k.text_bytes} bytes, {k.regs} registers)")
    if not working and not empty:
        failures.append(f"{label}: working body ({k.text_bytes} bytes, {k.regs} registers) in a foreign image")
    return failures


@dataclasses.dataclass(frozen=True)
class Family:
    """One kernel family of a hook, as every cubin must carry it.

    ``label(kernel)`` names a kernel of the family by its configuration (None:
    not of this family); ``expected`` holds the labels of all its kernels, each
    present once per cubin. ``working``: the architectures whose images hold
    working bodies (None: every image); ``param_bytes``: the parameter block's
    size, or a function of the kernel giving it."""
    name: str
    label: typing.Callable[[Kernel], typing.Optional[str]]
    expected: frozenset
    working: typing.Optional[frozenset]
    param_bytes: typing.Union[int, typing.Callable[[Kernel], int]]

    def works_in(self, arch):
        return self.working is None or arch in self.working

    def param_bytes_of(self, k):
        return self.param_bytes(k) if callable(self.param_bytes) else self.param_bytes


def find_tool(name):
    """cuobjdump/nvdisasm: PATH first, then the nvidia PyPI packages of the venv."""
    found = shutil.which(name)
    if found:
        return found
    patterns = [os.path.join(ROOT, ".venv", "lib", "python3*", "site-packages", "nvidia", "*", "bin", name)]
    for pattern in patterns:
        hits = sorted(glob.glob(pattern))
        if hits:
            return hits[0]
    sys.exit(f"check_images: {name} not found (tools/setup.sh installs nvidia-cuda-cuobjdump)")


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def demangle(names):
    """c++filt without its recursion limit, which the GEMM kernels' names exceed."""
    if not names:
        return []
    out = subprocess.run(["c++filt", "--no-recurse-limit"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout
    return out.splitlines()


def list_archs(cuobjdump, path):
    proc = subprocess.run([cuobjdump, "--list-elf", path], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"check_images: cuobjdump cannot list {path}: {proc.stderr.strip() or proc.stdout.strip()}")
    elf = proc.stdout
    archs = sorted({int(m) for m in re.findall(r"\.sm_(\d+)a?\.cubin", elf)})
    proc = subprocess.run([cuobjdump, "--list-ptx", path], capture_output=True, text=True)
    ptx = [line for line in proc.stdout.splitlines() if "PTX file" in line]
    return archs, ptx


def read_image(cuobjdump, path, arch):
    """Kernels of one architecture's cubins: resource use and parameter sizes."""
    kernels = {}
    usage = run([cuobjdump, "--dump-resource-usage", "-arch", f"sm_{arch}", path])
    for m in re.finditer(r"Function (\S+):\s*\n\s*REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)", usage):
        k = kernels.setdefault(m.group(1), Kernel(m.group(1), image=path))
        k.regs, k.stack, k.shared, k.local = (int(m.group(i)) for i in range(2, 6))

    elf = run([cuobjdump, "-elf", "-arch", f"sm_{arch}", path])
    section = None
    pending = None  # the kernel whose parameter-size attribute is being read
    for line in elf.splitlines():
        text = re.match(r"\s*\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s+.*PROGBITS.*\s\.text\.(\S+)$", line)
        if text and text.group(2) in kernels:
            kernels[text.group(2)].text_bytes = int(text.group(1), 16)
            continue
        head = re.match(r"^\.nv\.info\.(\S+)$", line.strip())
        if head:
            section = head.group(1)
            continue
        if section and "EIATTR_CBANK_PARAM_SIZE" in line:
            pending = section
            continue
        value = re.match(r"\s*Value:\s*(0x[0-9a-f]+)\s*$", line)
        if value and pending is not None:
            if pending in kernels:
                kernels[pending].param_bytes = int(value.group(1), 16)
            pending = None
    if arch >= 90 and RESERVED_SHARED_SYMBOL in elf:
        for k in kernels.values():
            k.reserved_shared = min(k.shared, RESERVED_SHARED_BYTES)
            k.shared -= k.reserved_shared
    names = list(kernels)
    for mangled, name in zip(names, demangle(names)):
        kernels[mangled].name = name
    return list(kernels.values())


def kernel_sass(path, arch, mangled):
    """Machine code of one kernel of a file's sm_<arch> cubin ("" if cuobjdump cannot give it)."""
    cuobjdump = find_tool("cuobjdump")
    proc = subprocess.run([cuobjdump, "-sass", "-arch", f"sm_{arch}", "-fun", mangled, path], capture_output=True,
                          text=True)
    return proc.stdout if proc.returncode == 0 else ""


def load_module(path, name):
    """A Python file of the tree as a module of its own (the test folders are no package)."""
    loader_info = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(loader_info)
    loader_info.loader.exec_module(module)
    return module


def load_hooks():
    hooks = []
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "*", "image_expectations.py"))):
        hooks.append((os.path.relpath(path, ROOT), load_module(path, f"image_expectations_{len(hooks)}")))
    return hooks


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("image")
    parser.add_argument("--archs", default="75,80,86,89,90", help="expected cubin architectures")
    parser.add_argument("--quiet", action="store_true", help="print only the per-architecture summary")
    args = parser.parse_args()

    cuobjdump = find_tool("cuobjdump")
    failures = []
    expected = sorted(int(a) for a in args.archs.replace(";", ",").split(",") if a)
    archs, ptx = list_archs(cuobjdump, args.image)
    if archs != expected:
        failures.append(f"cubin architectures are {archs}, expected {expected}")
    if ptx:
        failures.append(f"PTX is embedded: {ptx[:3]}")

    images = {}
    for arch in archs:
        images[arch] = read_image(cuobjdump, args.image, arch)
        kernels = images[arch]
        print(f"sm_{arch}: {len(kernels)} kernels")
        if not args.quiet:
            print(f"  {'regs':>4} {'stack':>5} {'local':>5} {'shared':>6} {'param':>5} {'code':>7}  kernel")
            for k in sorted(kernels, key=lambda k: k.name):
                print(f"  {k.regs:4d} {k.stack:5d} {k.local:5d} {k.shared:6d} {k.param_bytes:5d} {k.text_bytes:7d}  "
                      f"{k.name}")

    for where, module in load_hooks():
        for failure in module.check(images):
            failures.append(f"{where}: {failure}")

    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"device images: {'FAILED' if failures else 'OK'} (cubins: {', '.join(f'sm_{a}' for a in archs)}; PTX: {len(ptx)})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
