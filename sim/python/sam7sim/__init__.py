"""sam7sim: the AT91SAM7S64 board simulator for scripts and pytest.

    import sam7sim
    board = sam7sim.Board("build/firmware/application/torvanex.elf")
    board.run(time="1s")
    assert board.read("OSTime") == 900

See docs/scripting.md for the whole interface; `pytest -p sam7sim.pytest_plugin`
(or an installed package) gives the `board` fixture.
"""
from ._sam7sim import (
    Board,
    FirmwareFault,
    ImageError,
    LedSummary,
    SimulationError,
    StackUse,
    Stop,
    Summary,
    Symbol,
    Task,
    Uart,
)

__all__ = [
    "Board",
    "FirmwareFault",
    "ImageError",
    "LedSummary",
    "SimulationError",
    "StackUse",
    "Stop",
    "Summary",
    "Symbol",
    "Task",
    "Uart",
]
