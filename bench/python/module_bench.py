"""The cost of running through the Python module, against the sam7sim command.

    module_bench.py SAM7SIM ELF [--time 20s] [--rounds 5]

Runs the same simulated time of ELF, in turn, as `SAM7SIM --time T --quiet ELF`
(a whole process) and as Board(ELF).run(time=T) in this process, and prints the
host seconds of each and their ratio per round, then the median ratio. Then
the cost of run_until with a Python condition polled every 1 ms and 100 us of
simulated time, against a plain run. Figures only; nothing is judged.
"""
import argparse
import statistics
import subprocess
import time

import sam7sim


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sam7sim")
    parser.add_argument("elf")
    parser.add_argument("--time", default="20s")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    def command():
        subprocess.run([args.sam7sim, "--time", args.time, "--quiet", args.elf], check=True)

    def module():
        sam7sim.Board(args.elf).run(time=args.time)

    def polled(every):
        def run():
            board = sam7sim.Board(args.elf)
            stop = board.run_until(condition=lambda: False, timeout=args.time, every=every)
            assert stop.reason == "timeout"
        return run

    command(), module()  # warm-up
    print(f"{args.time} of simulated time, {args.rounds} rounds (host seconds)")
    print(f"{'round':>5} {'command':>9} {'module':>9} {'module/command':>15}")
    ratios = []
    for n in range(args.rounds):
        a, b = seconds(command), seconds(module)
        ratios.append(b / a)
        print(f"{n + 1:>5} {a:9.3f} {b:9.3f} {b / a:15.3f}")
    print(f"median module/command: {statistics.median(ratios):.3f}")

    print(f"\nrun_until(condition=...) against run() on the module, {args.time}")
    for every in ("1ms", "100us"):
        pairs = [(seconds(module), seconds(polled(every))) for _ in range(args.rounds)]
        ratio = statistics.median(p / m for m, p in pairs)
        calls = sam7sim.Board(args.elf)
        count = [0]

        def counting():
            count[0] += 1
            return False
        calls.run_until(condition=counting, timeout=args.time, every=every)
        extra = statistics.median(p - m for m, p in pairs) / count[0]
        print(f"every={every:>6}: {count[0]} calls, median ratio {ratio:.3f}, "
              f"about {extra * 1e6:.1f} us of host time per call")


if __name__ == "__main__":
    main()
