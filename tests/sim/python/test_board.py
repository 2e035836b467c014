"""The Python module against the test programs and the demonstration."""
import os
import threading
import _thread

import pytest

import sam7sim

PROGRAMS = os.environ["SAM7SIM_TEST_PROGRAMS"]
FIRMWARE = os.environ.get("TORVANEX_FIRMWARE_DIR") or None
DEMO = FIRMWARE and os.path.join(FIRMWARE, "application", "torvanex.elf")
CONSOLE = FIRMWARE and os.path.join(FIRMWARE, "examples", "console", "console.elf")
MS = 1_000_000_000  # picoseconds


def program(name):
    return os.path.join(PROGRAMS, name + ".elf")


@pytest.fixture
def scripted():
    with sam7sim.Board(program("scripted")) as board:
        yield board


@pytest.fixture
def demo():
    if DEMO is None:
        pytest.skip("the firmware is not built")
    with sam7sim.Board(DEMO) as board:
        yield board


def test_run_until_symbol_stops_before_each_tick(demo):
    first = demo.run_until(symbol="OSTimeTick", timeout="1s")
    assert first and first.reason == "symbol"
    assert demo.pc == demo.symbol("OSTimeTick").address
    ticks = demo.read("OSTime")
    second = demo.run_until(symbol="OSTimeTick", timeout="1s")
    assert second.reason == "symbol"
    assert demo.read("OSTime") == ticks + 1
    # The tick is 47920 MCK cycles at 47.9232 MHz; the interrupt's entry
    # waits for the instruction it interrupts.
    assert (second.time_ps - first.time_ps) == pytest.approx(47920 / 47.9232e6 * 1e12, abs=5e6)


def test_demo_pins_and_kernel_after_a_run(demo):
    stop = demo.run(time="250ms")
    # The run ends with the instruction that reaches the time.
    assert stop and stop.reason == "time" and 250 * MS <= stop.time_ps < 250 * MS + 1_000_000
    assert (demo.pin("PA1"), demo.pin("PA2")) == (0, 1)  # LED2 lit, LED3 off
    assert demo.leds == (False, True, False, False)
    demo.run(time="300ms")
    assert (demo.pin("PA1"), demo.pin("PA2")) == (0, 0)  # both lit at 550 ms
    assert demo.register("PIO_ODSR") & 0x6 == 0
    tasks = demo.tasks()
    assert {t.prio for t in tasks} == {0, 5, 8, 9, 10}
    assert [t.prio for t in tasks if t.current] == [demo.read("OSPrioCur")]
    summary = demo.summary()
    assert summary.time_ps == demo.time_ps and round(summary.tick_hz) == 1000
    assert summary.leds[1].toggles == len(demo.led_toggles(2)) > 2
    assert "LED2 (PA1)" in summary.text


def test_run_until_pin_condition_and_timeout(demo):
    demo.run(time="300ms")
    level = demo.pin("PA2")
    stop = demo.run_until(pin=("PA2", 1 - level), timeout="1s")
    assert stop.reason == "pin" and demo.pin("PA2") == 1 - level
    # The run ends after the instruction that changed the pin.
    assert 0 <= stop.time_ps - demo.led_toggles(3)[-1][0] < 1_000_000
    # A target that holds already ends the run at once.
    assert demo.run_until(pin=("PA2", 1 - level), timeout="1s").instructions == 0
    stop = demo.run_until(condition=lambda: demo.read("OSTime") >= 700, timeout="1s")
    assert stop.reason == "condition" and 700 <= demo.read("OSTime") <= 701
    stop = demo.run_until(symbol="main", timeout="20ms")
    assert not stop and stop.reason == "timeout" and stop.time_ps == demo.time_ps


def test_stack_watch_measures_and_stops_an_overflow():
    if FIRMWARE is None:
        pytest.skip("the firmware is not built")
    board = sam7sim.Board(DEMO, stack_watch=True)
    board.run(time="500ms")
    stacks = {s.name: s for s in board.stacks()}
    assert 0 < stacks["task on STK_TASK0"].used < stacks["task on STK_TASK0"].size == 400
    assert stacks["IRQ"].used > 0 and not any(s.overflowed for s in stacks.values())
    assert {t.label for t in board.tasks()} >= {"task on STK_TASK0", "Torvanex Idle"}
    overflow = sam7sim.Board(os.path.join(FIRMWARE, "tests", "system", "images", "overflow_image.elf"),
                             stack_watch=True)
    with pytest.raises(sam7sim.FirmwareFault) as e:
        overflow.run(time="5s")
    assert e.value.kind == "task stack overflow" and "DeepStk" in e.value.report


def test_timeline_file(tmp_path):
    if FIRMWARE is None:
        pytest.skip("the firmware is not built")
    import json

    path = tmp_path / "timeline.json"
    with sam7sim.Board(DEMO, timeline=path) as board:
        board.run(time="300ms")
    data = json.loads(path.read_text())
    events = data["traceEvents"] if isinstance(data, dict) else data
    assert {"LED2", "OSSemPost"} <= {e.get("name") for e in events}
    with pytest.raises(ValueError, match="timeline"):
        sam7sim.Board(DEMO, timeline=tmp_path / "no" / "dir.json")


def test_uart_expect_and_write():
    # uart_echo.elf prints "hi\n" at 2048 baud, then echoes what it receives.
    board = sam7sim.Board(program("uart_echo"))
    stop = board.uart.expect("hi\n", timeout="100ms")
    assert stop.reason == "uart" and board.uart.read() == ""
    board.uart.write(b"abc")
    assert board.run_until(uart="bc", timeout="100ms")
    with pytest.raises(TimeoutError, match="'xyz' within 50ms"):
        board.uart.expect("xyz", timeout="50ms")
    assert board.uart.output == "hi\nabc"
    with pytest.raises(ValueError, match="empty"):
        board.uart.expect("", timeout="1ms")


def test_console_answers_through_the_uart():
    if CONSOLE is None:
        pytest.skip("the firmware is not built")
    board = sam7sim.Board(CONSOLE)
    board.uart.expect("\r\n> ", timeout="1s")
    board.uart.write("time\r")
    assert board.uart.expect(" ticks (", timeout="500ms")


def test_a_written_variable_changes_what_the_firmware_does(scripted):
    scripted.run(time="5ms")
    loops = scripted.read("loops")
    assert loops > 0 and scripted.pin("PA0") == 1
    scripted.write("led_on", 1)
    scripted.run(time="5ms")
    assert scripted.pin("PA0") == 0 and scripted.leds[0]
    assert scripted.read("loops") > loops
    scripted.write("table", b"abcdef")
    assert scripted.read("table") == b"abcdef"
    scripted.write("table", 0xFFFE, size=2, index=1)
    assert scripted.read("table", size=2, index=1, signed=True) == -2
    addr = scripted.symbol("led_on").address
    scripted.write_memory(addr, b"\0\0\0\0")
    scripted.run(time="5ms")
    assert scripted.pin("PA0") == 1 and scripted.read_memory(addr, 4) == b"\0\0\0\0"


def test_a_raised_interrupt_reaches_its_handler(scripted):
    scripted.run(time="2ms")
    scripted.raise_interrupt("TC0")
    stop = scripted.run_until(symbol="tc0_isr", timeout="1ms")
    assert stop.reason == "symbol"
    scripted.lower_interrupt(12)
    scripted.run(time="2ms")
    assert scripted.read("irq_count") == 1  # one edge, one interrupt


def test_driven_input_pin(scripted):
    scripted.run(time="1ms")
    assert scripted.pin("PA7") == 1  # pulled up
    scripted.drive("PA7", 0)
    assert scripted.pin("PA7") == 0 and scripted.register("PIO_PDSR") & 0x80 == 0
    scripted.release("PA7")
    assert scripted.pin("PA7") == 1


def test_instruction_limit_is_exact_across_slices(scripted):
    stop = scripted.run(instructions=1_234_567)
    assert stop.reason == "instructions" and stop.instructions == 1_234_567
    assert scripted.instructions == 1_234_567 + 0  # nothing ran before


def test_semihosting_output_and_exit():
    board = sam7sim.Board(program("semihost"), semihosting=True)
    stop = board.run(time="10s")
    assert stop and stop.reason == "exit" and stop.exit_status == 0
    assert board.stdout.startswith("hello, ") and "to stderr" in board.stderr
    # console_in.elf reads five bytes, echoes them, then checks that the
    # input is at its end.
    board = sam7sim.Board(program("console_in"), semihosting=True)
    board.console_input("abcde")
    assert board.run(time="10s").exit_status == 0 and board.stdout == "abcde"


def test_faults_raise_with_the_report():
    with pytest.raises(sam7sim.FirmwareFault) as e:
        sam7sim.Board(program("fault_dabort")).run(time="1s")
    assert e.value.kind == "data abort" and "r0" in e.value.report
    with pytest.raises(sam7sim.FirmwareFault, match="SWI"):
        sam7sim.Board(program("semihost")).run(time="1s")  # no semihosting: an SWI nobody serves
    with pytest.raises(sam7sim.SimulationError, match="SYS_"):
        sam7sim.Board(program("unsupported"), semihosting=True).run(time="1s")


def test_ctrl_c_interrupts_a_long_run(scripted):
    timer = threading.Timer(0.2, _thread.interrupt_main)  # runs only while the run releases the lock
    with pytest.raises(KeyboardInterrupt):
        timer.start()
        scripted.run(time="100000s")
    timer.join()
    assert 0 < scripted.time_ps < 100000 * 1000 * MS
    assert scripted.run(time="1ms")  # the board is still usable


def test_a_condition_that_raises_ends_the_run(scripted):
    def boom():
        raise LookupError("from the condition")

    with pytest.raises(LookupError, match="from the condition"):
        scripted.run_until(condition=boom, timeout="1s")
    with pytest.raises(RuntimeError, match="already running"):
        scripted.run_until(condition=lambda: scripted.run(time="1ms"), timeout="1s")


def test_vcd_file(tmp_path, scripted):
    path = tmp_path / "pins.vcd"
    with sam7sim.Board(program("scripted"), vcd=path) as board:
        board.run(time="2ms")
        board.write("led_on", 1)
        board.run(time="2ms")
    text = path.read_text()
    assert "$enddefinitions" in text
    # PA0 (wire A) goes low after the write, at 2 ms.
    changes = text.split("$enddefinitions")[1].split("#")[1:]
    low = [int(c.split()[0]) for c in changes if "0A" in c.split()[1:]]
    assert low and 2 * MS < low[-1] < 3 * MS


BAD_ARGUMENTS = [
    # (call on the scripted board, exception, message)
    (lambda b: b.run(), ValueError, "give time="),
    (lambda b: b.run(time="5"), ValueError, "not a duration"),
    (lambda b: b.run(time="0ms"), ValueError, "more than 0"),
    (lambda b: b.run(time=5), TypeError, "as text"),
    (lambda b: b.run(instructions=0), ValueError, "not from 1"),
    (lambda b: b.run(instructions=1.5), TypeError, "whole number"),
    (lambda b: b.run_until(timeout="1s"), ValueError, "0 given"),
    (lambda b: b.run_until(symbol="loop", pc=0x100000, timeout="1s"), ValueError, "2 given"),
    (lambda b: b.run_until(symbol="loop"), TypeError, "timeout"),
    (lambda b: b.run_until(symbol="loop", timeout="soon"), ValueError, "not a duration"),
    (lambda b: b.run_until(symbol="nope", timeout="1s"), ValueError, "no symbol 'nope'"),
    (lambda b: b.run_until(pc=0x300000, timeout="1s"), ValueError, "not in flash or SRAM"),
    (lambda b: b.run_until(pin=("PB1", 0), timeout="1s"), ValueError, "no such pin 'PB1'"),
    (lambda b: b.run_until(pin=("PA1", 2), timeout="1s"), ValueError, "0 or 1"),
    (lambda b: b.run_until(pin="PA1", timeout="1s"), TypeError, "pair"),
    (lambda b: b.run_until(condition=5, timeout="1s"), TypeError, "callable"),
    (lambda b: b.run_until(condition=bool, timeout="1s", every="1"), ValueError, "not a duration"),
    (lambda b: b.pin("PA32"), ValueError, "no such pin 'PA32'"),
    (lambda b: b.drive("PA01", 1), ValueError, "no such pin"),
    (lambda b: b.read("nope"), ValueError, "no symbol 'nope'"),
    (lambda b: b.read("loop"), ValueError, "no size"),
    (lambda b: b.read("led_on", size=4, index=1), ValueError, "past its end"),
    (lambda b: b.write("led_on", 1 << 32), ValueError, "does not fit"),
    (lambda b: b.write("led_on", b"12"), ValueError, "has 4 bytes; 2 given"),
    (lambda b: b.write("led_on", "1"), TypeError, "number or bytes"),
    (lambda b: b.write("table", 1), ValueError, "give bytes"),
    (lambda b: b.register("PIO_NOPE"), ValueError, "no peripheral register"),
    (lambda b: b.read_memory(0x300000, 4), ValueError, "not in flash or SRAM"),
    (lambda b: b.write_memory(0x20_3FFE, b"1234"), ValueError, "not in flash or SRAM"),
    (lambda b: b.raise_interrupt("TC9"), ValueError, "no interrupt source 'TC9'"),
    (lambda b: b.raise_interrupt(1), ValueError, "models"),
    (lambda b: b.raise_interrupt(30), ValueError, "drive the pin"),
    (lambda b: b.raise_interrupt(32), ValueError, "0 to 31"),
    (lambda b: b.tasks(), ValueError, "no kernel tasks"),
    (lambda b: b.stacks(), ValueError, "stack watch is off"),
]


@pytest.mark.parametrize("call,error,message", BAD_ARGUMENTS)
def test_bad_arguments_raise_and_change_nothing(scripted, call, error, message):
    scripted.run(time="1ms")
    before = (scripted.time_ps, scripted.read("led_on"), scripted.read("table"), scripted.pins)
    with pytest.raises(error, match=message):
        call(scripted)
    assert (scripted.time_ps, scripted.read("led_on"), scripted.read("table"), scripted.pins) == before


def test_bad_images(tmp_path):
    with pytest.raises(FileNotFoundError):
        sam7sim.Board(tmp_path / "missing.elf")
    text = tmp_path / "text.elf"
    text.write_text("hello\n")
    with pytest.raises(sam7sim.ImageError, match="magic"):
        sam7sim.Board(text)
    with pytest.raises(ValueError, match="vcd"):
        sam7sim.Board(program("scripted"), vcd=tmp_path / "no" / "dir.vcd")


@pytest.mark.sam7sim(elf=program("scripted"))
def test_plugin_fixtures_take_the_image_from_the_marker(board, sam7sim_board):
    assert board.elf == sam7sim_board.elf == program("scripted")
    assert board is not sam7sim_board and board.time_ps == 0


def test_type_stubs_match_the_module():
    import ast

    stubs = ast.parse(open(os.path.join(os.path.dirname(sam7sim.__file__), "__init__.pyi")).read())
    classes = [n for n in stubs.body if isinstance(n, ast.ClassDef)]
    assert {c.name for c in classes} == set(sam7sim.__all__)
    for c in classes:
        runtime = getattr(sam7sim, c.name)
        declared = {n.name for n in c.body if isinstance(n, ast.FunctionDef)}
        attributes = {n.target.id for n in c.body if isinstance(n, ast.AnnAssign)}
        if not issubclass(runtime, Exception):  # an exception's are set on the instance
            declared |= attributes
        missing = {name for name in declared if not hasattr(runtime, name)}
        assert not missing, f"{c.name}: {missing}"
        public = {name for name in dir(runtime) if not name.startswith("_")}
        if not issubclass(runtime, Exception):
            assert public <= declared, f"{c.name} is missing from the stubs: {public - declared}"
