"""sam7sim: the AT91SAM7S64 board simulator for scripts and pytest (docs/scripting.md)."""
import os
from typing import Callable, Literal, Optional, Union

StrPath = Union[str, os.PathLike[str]]
Level = Union[int, bool]
Source = Union[int, str]
StopReason = Literal["time", "instructions", "timeout", "symbol", "pc", "pin", "uart", "condition", "exit"]
Data = Union[str, bytes]

class FirmwareFault(RuntimeError):
    """The firmware died during a run: it spins in a fault handler, stopped with
    interrupts masked, waits for an interrupt nothing can raise, ...
    str(e) is the fault report (what, where, the registers)."""
    kind: str
    """'data abort', 'prefetch abort', 'undefined instruction', 'SWI without a handler', ..."""
    report: str
    time_ps: int
    pc: int
    """the faulting instruction, or where the firmware stopped"""

class SimulationError(RuntimeError):
    """The run cannot go on (an unsupported semihosting call, ...)."""

class ImageError(ValueError):
    """The file is not an ELF image the board can run; the message says why."""

class Stop:
    """Why a run ended. bool(stop) is stop.ok."""
    reason: StopReason
    """'time' / 'instructions': run()'s limit; 'timeout': run_until()'s time-out;
    'symbol', 'pc', 'pin', 'uart', 'condition': run_until()'s target or uart.expect(); 'exit': the firmware
    exited through semihosting (exit_status)."""
    ok: bool
    """the limit or the target was reached, or the firmware exited with status 0 from run()"""
    time_ps: int
    """simulated time at the stop, in picoseconds"""
    instructions: int
    """instructions this run executed"""
    exit_status: Optional[int]
    message: str
    """the firmware's exit reason when it is not ApplicationExit"""
    def __bool__(self) -> bool: ...

class Symbol:
    name: str
    address: int
    """with the Thumb bit cleared"""
    size: int
    """bytes; 0 for a label"""
    function: bool
    thumb: bool

class Task:
    """A kernel task, read from the firmware's memory (OSTCBList)."""
    prio: int
    name: str
    """the kernel's name ('?' while unnamed)"""
    label: str
    """the name to show: the kernel's, or the array its stack lives in ('task on STK_TASK0')"""
    state: str
    """'running', 'ready', 'delayed 120 ticks', 'waiting on a semaphore ...', 'suspended', ..."""
    current: bool
    delay: int
    tcb: int
    stack_ptr: int
    stack_bottom: int
    stack_size: int
    ctx_switches: int

class StackUse:
    """How deep a stack has gone, from the stack pointer's low-water mark."""
    name: str
    """the task's label, or the processor mode's ('IRQ', 'SVC', ...)"""
    prio: int
    tcb: int
    """the task's OS_TCB; 0 for a mode stack"""
    bottom: int
    top: int
    """one past the highest byte; 0 when the extent is unknown"""
    source: str
    """where the extent comes from: 'task record', a symbol name, 'start-up'"""
    lowest_sp: int
    @property
    def size(self) -> int: ...
    @property
    def used(self) -> int:
        """bytes from the top down to the lowest SP"""
    @property
    def overflowed(self) -> bool: ...
    cycles: int
    """MCK cycles as the running task"""
    switches_in: int
    alive: bool

class LedSummary:
    led: int
    """1 to 4"""
    pin: str
    """'PA0' to 'PA3'"""
    toggles: int
    lit: bool

class Summary:
    """The run so far; str(summary) is the command line's --summary text."""
    time_ps: int
    instructions: int
    cycles: int
    mck_hz: float
    tick_hz: Optional[float]
    """the PIT's rate while it counts (the kernel's tick)"""
    host_seconds: float
    resets: int
    leds: list[LedSummary]
    text: str

class Uart:
    """The debug unit's UART (DBGU) from the host's end of the line. Bytes move
    at the baud rate the firmware programs, in simulated time. Text is UTF-8."""
    def write(self, data: Data) -> None:
        """Send bytes to the firmware's receiver (they go out one after another)."""
    def read(self) -> str:
        """What the firmware sent since the last read (or the last expected text)."""
    @property
    def output(self) -> str:
        """everything the firmware sent since power-on"""
    def expect(self, text: Data, *, timeout: str = "1s") -> Stop:
        """Run until the firmware has sent `text` (in what was not read yet),
        which is read up to its end. TimeoutError if it does not come within
        `timeout` of simulated time (the message shows the unread output)."""

class Board:
    """The simulated board running one firmware image, from the reset vector.

    Board(elf, semihosting=False, vcd=None, stack_watch=False): `semihosting`
    serves the ARM semihosting calls (output in board.stdout / board.stderr);
    `vcd` writes the PIOA pins, LEDs and UART characters as a VCD file, finished
    by close() or the `with` block; `stack_watch` measures every stack
    (board.stacks()) and stops a task that runs below its stack with a
    FirmwareFault ('task stack overflow'), at the interpreter's speed;
    `timeline` records tasks, interrupts, kernel services and LEDs as Chrome
    trace-event JSON (as sam7sim --timeline), completed by close().
    Raises FileNotFoundError, ImageError, ValueError (a VCD file that cannot be
    created)."""

    def __init__(self, elf: StrPath, *, semihosting: bool = False, vcd: Optional[StrPath] = None,
                 stack_watch: bool = False, timeline: Optional[StrPath] = None) -> None: ...
    @property
    def elf(self) -> str: ...
    @property
    def time_ps(self) -> int:
        """simulated time since power-on, in picoseconds"""
    @property
    def time(self) -> float:
        """simulated time since power-on, in seconds"""
    @property
    def instructions(self) -> int: ...
    @property
    def cycles(self) -> int:
        """master-clock cycles since power-on"""
    @property
    def pc(self) -> int:
        """the address of the next instruction"""

    def run(self, *, time: Optional[str] = None, instructions: Optional[int] = None) -> Stop:
        """Run for a duration ('500ms', '2s', '10us', '1.5ms') and/or a number of
        instructions, whichever comes first. Raises FirmwareFault if the firmware
        dies, SimulationError, KeyboardInterrupt on Ctrl-C (the board stays where
        it stopped)."""
    def run_until(
        self,
        *,
        symbol: Optional[str] = None,
        pc: Optional[int] = None,
        pin: Optional[tuple[str, Level]] = None,
        uart: Optional[Data] = None,
        condition: Optional[Callable[[], object]] = None,
        timeout: str,
        every: str = "1ms",
    ) -> Stop:
        """Run until one target, at most `timeout` of simulated time:
        symbol / pc: the next instruction is there (at least one instruction runs);
        pin=('PA1', 0): the pin is at that level (at once if it is already);
        uart='text': the firmware has sent the text on the UART (as uart.expect);
        condition: a callable without arguments, called every `every` of simulated
        time (and first before the run); a true result stops the run.
        Returns a Stop whose reason is the target's name, or 'timeout' (false)."""

    def pin(self, name: str) -> int:
        """The level on pin 'PA0'..'PA31' now (0 or 1)."""
    @property
    def pins(self) -> int:
        """every PIOA pin level, bit n = PAn"""
    def drive(self, name: str, level: Level) -> None:
        """Drive a pin from outside the chip (a button, a signal); a pin the
        chip drives itself wins."""
    def release(self, name: str) -> None:
        """Stop driving a pin; its pull-up (on at reset) or the chip takes over."""
    @property
    def leds(self) -> tuple[bool, bool, bool, bool]:
        """LED1..LED4 lit (their pins PA0..PA3 are low)"""
    def led_toggles(self, led: int) -> list[tuple[int, bool]]:
        """Every change of LED `led` (1..4) since power-on: (time_ps, lit after)."""

    def register(self, name: str) -> int:
        """A peripheral register by datasheet name ('PIO_ODSR', 'AIC_IMR',
        'AIC_SMR12'), read without side effects."""
    def write_register(self, name: str, value: int) -> None:
        """Write a peripheral register as the firmware would (with its side effects)."""

    def symbol(self, name: str) -> Symbol: ...
    def read(self, name: str, *, size: int = 0, index: int = 0, signed: bool = False) -> Union[int, bytes]:
        """A firmware variable by symbol, with the size the symbol table gives
        (or element `index` of `size` bytes): a number for 1, 2, 4 and 8 bytes
        (little-endian, unsigned unless `signed`), bytes for other sizes."""
    def write(self, name: str, value: Union[int, bytes], *, size: int = 0, index: int = 0) -> None:
        """Write a firmware variable (a number that fits, or bytes of its size)."""
    def read_memory(self, address: int, size: int) -> bytes:
        """Flash or SRAM, without side effects."""
    def write_memory(self, address: int, data: bytes) -> None:
        """Flash or SRAM, all or nothing."""

    def raise_interrupt(self, source: Source) -> None:
        """Drive an AIC source active: 3..29 or ADC, SPI, US0, US1, SSC, TWI, PWMC,
        UDP, TC0, TC1, TC2 (peripherals the simulator does not model). An edge
        source latches it; a level source stays active until lower_interrupt()."""
    def lower_interrupt(self, source: Source) -> None: ...

    def tasks(self) -> list[Task]:
        """The kernel's tasks, newest first. ValueError for an image without the kernel."""
    def stacks(self) -> list[StackUse]:
        """Every task seen, then the processor modes' stacks; ValueError without stack_watch=True."""
    def summary(self) -> Summary: ...
    @property
    def uart(self) -> Uart:
        """the debug unit's UART"""
    @property
    def stdout(self) -> str:
        """what the firmware wrote through semihosting to handle 1"""
    @property
    def stderr(self) -> str: ...
    def console_input(self, data: Data) -> None:
        """Bytes for the firmware's semihosting console input (SYS_READC, SYS_READ);
        once they are read the input is at its end (never the script's own stdin)."""

    def close(self) -> None:
        """Finish the VCD file (raises RuntimeError if it could not be written)."""
    def __enter__(self) -> "Board": ...
    def __exit__(self, *args: object) -> bool: ...
