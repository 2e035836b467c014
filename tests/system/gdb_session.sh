#!/usr/bin/env bash
# A debugging session as a developer runs it: gdb-multiarch attaches to
# `sam7sim --gdb`, stops the demonstration at the tick, reads and writes
# kernel variables, steps, and kills the run.
#   gdb_session.sh SAM7SIM FIRMWARE.elf
# Exits 77 (skipped) when no ARM-capable GDB is installed.
set -euo pipefail
sim=$1
elf=$2
gdb=$(command -v gdb-multiarch || command -v arm-none-eabi-gdb || true)
if [[ -z "$gdb" ]]; then
  echo "gdb_session: no gdb-multiarch or arm-none-eabi-gdb: skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
pid=
# sam7sim picks a free port and names it in its port line.
"$sim" --gdb 0 "$elf" >"$work/sim.out" 2>&1 &
pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^sam7sim: gdb port \([0-9]*\)$/\1/p' "$work/sim.out")
  [[ -n "$port" ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [[ -z "$port" ]]; then
  echo "gdb_session: sam7sim did not start listening:"; cat "$work/sim.out"; exit 1
fi

timeout 120 "$gdb" -q -batch -nx \
  -ex "target remote :$port" \
  -ex "break OSTimeTick" \
  -ex "continue" \
  -ex "print OSTime" \
  -ex "continue" \
  -ex "print OSTime" \
  -ex "set var OSTime = 1000" \
  -ex "print OSTime" \
  -ex "delete" \
  -ex "stepi" \
  -ex "info registers cpsr" \
  -ex "kill" \
  "$elf" >"$work/gdb.out" 2>&1 || true
cat "$work/gdb.out"
status=0
wait "$pid" || status=$?
pid=

fail() { echo "gdb_session: $1"; echo "--- sam7sim:"; cat "$work/sim.out"; exit 1; }
grep -q "Breakpoint 1, OSTimeTick ()" "$work/gdb.out" || fail "no stop at OSTimeTick"
# The first tick stops before OSTime counts it, the second after one more.
grep -q '^\$1 = 0$' "$work/gdb.out" || fail "OSTime at the first tick is not 0"
grep -q '^\$2 = 1$' "$work/gdb.out" || fail "OSTime at the second tick is not 1"
grep -q '^\$3 = 1000$' "$work/gdb.out" || fail "writing OSTime did not take"
grep -Eq '^cpsr +0x[0-9a-f]*92 ' "$work/gdb.out" || fail "the tick handler does not run in IRQ mode with IRQ masked and FIQ enabled"
[[ $status -eq 0 ]] || fail "sam7sim ended with status $status after the kill"
echo "gdb_session: passed"
