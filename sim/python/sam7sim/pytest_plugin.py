"""pytest plugin of sam7sim: the `board` fixture (also named `sam7sim_board`).

The image comes from the test's marker, else from the command line:

    @pytest.mark.sam7sim(elf="build/my_test.elf", semihosting=True)
    def test_boots(board): ...

    pytest --sam7sim-elf build/firmware/application/torvanex.elf

A relative path in a marker is taken from the directory pytest was started
in (its rootdir's invocation directory). Every test gets a freshly loaded
board; with --sam7sim-vcd DIR each board writes DIR/<test name>.vcd.
"""
import os
import re

import pytest

from . import Board


def pytest_addoption(parser):
    group = parser.getgroup("sam7sim", "sam7sim board simulator")
    group.addoption("--sam7sim-elf", metavar="FILE", default=None,
                    help="firmware image for the board fixture (a test's sam7sim marker overrides it)")
    group.addoption("--sam7sim-semihosting", action="store_true", default=False,
                    help="serve semihosting calls on every board")
    group.addoption("--sam7sim-stack-watch", action="store_true", default=False,
                    help="watch every board's stacks (stops a task stack overflow)")
    group.addoption("--sam7sim-vcd", metavar="DIR", default=None,
                    help="write each test's pins to DIR/<test>.vcd")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "sam7sim(elf=None, semihosting=None, stack_watch=None): the image (and options) for the board fixture")


def _board(request):
    config = request.config
    marker = request.node.get_closest_marker("sam7sim")
    options = dict(marker.kwargs) if marker else {}
    if marker and marker.args:
        options.setdefault("elf", marker.args[0])
    unknown = set(options) - {"elf", "semihosting", "stack_watch"}
    if unknown:
        pytest.fail(f"sam7sim marker: unknown argument(s) {', '.join(sorted(unknown))}", pytrace=False)
    elf = options.get("elf") or config.getoption("sam7sim_elf")
    if not elf:
        pytest.fail("the board fixture needs an image: pytest --sam7sim-elf FILE, "
                    "or @pytest.mark.sam7sim(elf='FILE') on the test", pytrace=False)
    elf = os.path.join(str(config.invocation_params.dir), os.fspath(elf))
    semihosting = options.get("semihosting")
    if semihosting is None:
        semihosting = config.getoption("sam7sim_semihosting")
    stack_watch = options.get("stack_watch")
    if stack_watch is None:
        stack_watch = config.getoption("sam7sim_stack_watch")
    vcd = None
    vcd_dir = config.getoption("sam7sim_vcd")
    if vcd_dir:
        os.makedirs(vcd_dir, exist_ok=True)
        vcd = os.path.join(vcd_dir, re.sub(r"[^\w.-]+", "_", request.node.name) + ".vcd")
    board = Board(elf, semihosting=bool(semihosting), vcd=vcd, stack_watch=bool(stack_watch))
    yield board
    board.close()


@pytest.fixture
def board(request):
    """A freshly loaded sam7sim.Board for this test."""
    yield from _board(request)


@pytest.fixture
def sam7sim_board(request):
    """The same as `board`, for test files that use that name for something else."""
    yield from _board(request)
