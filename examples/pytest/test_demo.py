"""The LED demonstration, checked on the simulated board.

    pytest -p sam7sim.pytest_plugin --sam7sim-elf build/firmware/application/torvanex.elf examples/pytest

(with the package installed, `-p sam7sim.pytest_plugin` can go). Every test
gets the `board` fixture: the image freshly loaded, at the reset vector.
"""
import pytest

MS = 1_000_000_000  # picoseconds per millisecond
TICK_MS = 47920 / 47923.2  # the PIT's period in milliseconds (47920 MCK cycles)


def intervals_ms(toggles):
    """Milliseconds between successive changes of an LED."""
    return [(b[0] - a[0]) / MS for a, b in zip(toggles, toggles[1:])]


def test_leds_blink_at_their_periods(board):
    assert board.run(time="3s")
    # Start-up switches the LEDs a few times (BSP_Init, OSStatInit); then
    # LED2 (PA1) changes every 200 ticks and LED3 (PA2) every 500.
    led2 = [t for t in board.led_toggles(2) if t[0] > 200 * MS]
    led3 = [t for t in board.led_toggles(3) if t[0] > 200 * MS]
    assert intervals_ms(led2) == pytest.approx([200 * TICK_MS] * (len(led2) - 1), abs=0.01)
    assert intervals_ms(led3) == pytest.approx([500 * TICK_MS] * (len(led3) - 1), abs=0.01)
    assert [lit for _, lit in led2] == [i % 2 == 0 for i in range(len(led2))] or \
           [lit for _, lit in led2] == [i % 2 == 1 for i in range(len(led2))]
    # LED1 and LED4 stay off once the board is up.
    assert board.leds[0] is False and board.leds[3] is False


def test_led2_changes_five_times_for_two_changes_of_led3(board):
    board.run(time="1s")
    start2, start3 = len(board.led_toggles(2)), len(board.led_toggles(3))
    board.run(time="2s")
    assert (len(board.led_toggles(2)) - start2, len(board.led_toggles(3)) - start3) == (10, 4)


def test_kernel_statistics(board):
    board.run(time="2s")
    ticks = board.read("OSTime")
    switches = board.read("OSCtxSwCtr")
    # The tick starts inside the first task, a few milliseconds after reset.
    assert 1900 <= ticks <= 2000
    assert switches > 0
    # The statistics task runs every 100 ticks once OSStatInit has calibrated
    # it; the demonstration keeps the processor nearly idle.
    assert 0 <= board.read("OSCPUUsage") <= 10
    board.run(time="1s")
    assert board.read("OSTime") == pytest.approx(ticks + 1000, abs=1)
    assert board.read("OSCtxSwCtr") > switches
    names = {t.prio: t.name for t in board.tasks()}
    assert names[10] == "Torvanex Idle" and names[9] == "Torvanex Stat"


def test_leds_after_250ms(board):
    board.run(time="250ms")
    # LED2 is lit (its pin low: the LEDs are active low), LED3 is off.
    assert (board.pin("PA1"), board.pin("PA2")) == (0, 1)
    assert board.leds == (False, True, False, False)
