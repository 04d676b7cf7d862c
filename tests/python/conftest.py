"""The extension as Python sees it: torch first, then the module built in
BUILD_DIR (default: build/ of the checkout), as tools/test.sh runs it."""

import importlib
import os
import sys

import pytest
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
NAMESPACE = "_quantization_morvo_p4nzr8wq2dkvh"

sys.path.insert(0, BUILD_DIR)
try:
    MODULE = importlib.import_module(NAMESPACE)
except ImportError as e:
    raise pytest.UsageError(f"{NAMESPACE} is not importable from {BUILD_DIR} (build it first): {e}")


@pytest.fixture(scope="session")
def module():
    return MODULE


@pytest.fixture(scope="session")
def ops():
    return getattr(torch.ops, NAMESPACE)


@pytest.fixture
def cuda():
    """A CUDA device; the test skips without one."""
    if not torch.cuda.is_available():
        pytest.skip("no CUDA device (torch.cuda.is_available() is False)")
    return torch.device("cuda", torch.cuda.current_device())
