#!/usr/bin/env bash
# A kernel-aware session of gdb-multiarch against `sam7sim --gdb 0
# --stack-watch` on the demonstration: the port from sam7sim's port line,
# the tasks as threads at tick 1050, a sleeping task's backtrace, watch,
# rwatch and awatch (with a condition), the monitor commands, and the kill.
#   gdb_tasks_session.sh SAM7SIM FIRMWARE.elf
# Exits 77 (skipped) when no ARM-capable GDB is installed.
set -euo pipefail
sim=$1
elf=$2
gdb=$(command -v gdb-multiarch || command -v arm-none-eabi-gdb || true)
if [[ -z "$gdb" ]]; then
  echo "gdb_tasks_session: no gdb-multiarch or arm-none-eabi-gdb: skipped"
  exit 77
fi

work=$(mktemp -d)
pid=
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
"$sim" --gdb 0 --stack-watch --quiet "$elf" 2>"$work/sim.err" &
pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^sam7sim: gdb port \([0-9]*\)$/\1/p' "$work/sim.err")
  [[ -n "$port" ]] && break
  sleep 0.05
done
fail() { echo "gdb_tasks_session: $1"; echo "--- gdb:"; cat "$work/gdb.out" 2>/dev/null; echo "--- sam7sim:"; cat "$work/sim.err"; exit 1; }
[[ -n "$port" ]] || fail "no port line"

timeout 120 "$gdb" -q -batch -nx \
  -ex "target remote :$port" \
  -ex "break OSTimeTick if OSTime == 1050" \
  -ex "continue" \
  -ex "delete" \
  -ex "info threads" \
  -ex "thread find TestTaskStk" \
  -ex "thread 4" \
  -ex "bt" \
  -ex "watch OSCtxSwCtr" \
  -ex "continue" \
  -ex "x/i \$pc" \
  -ex "delete" \
  -ex "rwatch OSTime" \
  -ex "continue" \
  -ex "x/2i \$pc-4" \
  -ex "delete" \
  -ex "awatch OSIdleCtr if OSIdleCtr > 5" \
  -ex "continue" \
  -ex "print OSIdleCtr > 5" \
  -ex "delete" \
  -ex "monitor tasks" \
  -ex "monitor stacks" \
  -ex "monitor time" \
  -ex "monitor frobnicate" \
  -ex "kill" \
  "$elf" >"$work/gdb.out" 2>&1 || true
cat "$work/gdb.out"
status=0
wait "$pid" || status=$?
pid=

out="$work/gdb.out"
# The five tasks, by name, priority and state, at tick 1050 (GDB numbers
# them 2-6 after the start-up's thread 1).
grep -Eq 'Thread 1 \(task on STK_TASK0, prio 0, delayed [0-9]+ ticks\)' "$out" || fail "task 0"
grep -Eq '^  4 +Thread 6 \(task on TestTaskStk, prio 5, delayed [0-9]+ ticks\)' "$out" || fail "TestTask"
grep -Eq 'Thread 9 \(Torvanex Tmr, prio 8, waiting on a semaphore 0x[0-9A-F]+\)' "$out" || fail "timer task"
grep -Eq 'Thread 10 \(Torvanex Stat, prio 9, delayed [0-9]+ ticks\)' "$out" || fail "statistics task"
grep -Eq '\* 2 +Thread 11 \(Torvanex Idle, prio 10, running\) +OSTimeTick' "$out" || fail "idle task, interrupted by the tick"
grep -q "Thread 4 has extra info 'task on TestTaskStk, prio 5, delayed" "$out" || fail "thread find"
# The sleeping task's backtrace: the scheduler, the delay, its entry.
# (frame 0 may be the critical section's exit inlined into OS_Sched)
grep -Eq '^#[01]  OS_Sched \(\)' "$out" || fail "bt frame 0"
grep -Eq '^#[12] .* in OSTimeDly ' "$out" || fail "bt frame 1"
grep -Eq '^#[23] .* in TestTask ' "$out" || fail "bt does not reach TestTask"
# Watchpoints: the stop is shown after the accessing instruction, with the
# values GDB read.
grep -q "hit Hardware watchpoint 2: OSCtxSwCtr" "$out" || fail "watch"
grep -Eq '^New value = [0-9]+' "$out" || fail "watch value"
grep -q "hit Hardware read watchpoint 3: OSTime" "$out" || fail "rwatch"
grep -Eq '^Value = [0-9]+$' "$out" || fail "rwatch value"
grep -Eq '^   0x[0-9a-f]+ <OSTimeTick\(\)\+[0-9]+>:\s+ldr\s+r[0-9]+, \[' "$out" || fail "rwatch: the load of OSTime"
grep -Eq '^=> 0x[0-9a-f]+ <OSTimeTick\(\)\+[0-9]+>:' "$out" || fail "rwatch stop after the load"
grep -q "hit Hardware access (read/write) watchpoint 4: OSIdleCtr" "$out" || fail "awatch"
grep -q '^\$1 = true$' "$out" || fail "awatch condition"
# Monitor commands.
grep -Eq '^  6 +5  task on TestTaskStk +delayed' "$out" || fail "monitor tasks"
grep -Eq '^  Torvanex Idle +10 +512 +[0-9]+ ' "$out" || fail "monitor stacks"
grep -Eq '^  IRQ mode ' "$out" || fail "monitor stacks: mode stacks"
grep -Eq '^simulated time [0-9.]+ (ms|s), [0-9]+ MCK cycles, [0-9]+ instructions, OSTime [0-9]+ ticks' "$out" || fail "monitor time"
grep -q "unknown monitor command 'frobnicate'" "$out" || fail "monitor: unknown command"
[[ $status -eq 0 ]] || fail "sam7sim ended with status $status after the kill"
echo "gdb_tasks_session: passed"
