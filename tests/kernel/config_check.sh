#!/bin/sh
# The kernel's configuration header, checked with the board's compiler:
#  - every kernel source and the port compile, warnings as errors, with the
#    minimal configuration (services left out), named by TORVANEX_CONFIG_HEADER
#    and found as torvanex_config.h on the include path;
#  - each invalid configuration stops the compilation with a message that
#    names the constant.
# Usage: config_check.sh COMPILER CORE_DIR PORT_DIR CONFIG_DIR -- SOURCE...
# Exits 77 (skipped) when the compiler is absent.
compiler=$1 core=$2 port=$3 configs=$4
shift 5
if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "arm-none-eabi-g++ not found: configuration check skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
compile() {
    "$compiler" -mcpu=arm7tdmi -ffreestanding -fno-exceptions -fno-rtti -std=c++20 \
        -Wall -Wextra -Werror -Wshadow -Wundef -I"$core" -I"$port" "$@" -o /dev/null 2>"$work/err"
}
status=0
for src in "$@"; do
    if ! compile -DTORVANEX_CONFIG_HEADER="\"$configs/minimal_config.h\"" -c "$src"; then
        echo "FAILED: $src with the minimal configuration"; cat "$work/err"; status=1
    fi
done
mkdir "$work/inc"
cp "$configs/minimal_config.h" "$work/inc/torvanex_config.h"
echo 'static_assert(OS_LOWEST_PRIO == 7 && OS_N_TCBS == 5, "torvanex_config.h not read");' >"$work/probe.cpp"
echo '#include "torvanex.h"' | cat - "$work/probe.cpp" >"$work/probe2.cpp"
if ! compile -I"$work/inc" -c "$work/probe2.cpp"; then
    echo "FAILED: torvanex_config.h on the include path was not used"; cat "$work/err"; status=1
fi

# Invalid configurations: the setting, then what the message must say.
while IFS='|' read -r setting message; do
    [ -z "$setting" ] && continue
    printf '#define %s\n' "$setting" >"$work/bad.h"
    echo '#include "torvanex.h"' >"$work/bad.cpp"
    if compile -DTORVANEX_CONFIG_HEADER="\"$work/bad.h\"" -c "$work/bad.cpp"; then
        echo "FAILED: $setting was accepted"; status=1
    elif ! grep -q "static assertion failed: $message" "$work/err"; then
        echo "FAILED: $setting: no message '$message' in:"; cat "$work/err"; status=1
    else
        echo "ok: $setting refused: $message"
    fi
done <<'CASES'
OS_CFG_LOWEST_PRIO 64|OS_LOWEST_PRIO must be 3 to 63
OS_CFG_LOWEST_PRIO 2|OS_LOWEST_PRIO must be 3 to 63
OS_CFG_TMR_TASK_PRIO 9|OS_TMR_TASK_PRIO must be a priority above the statistics task
OS_CFG_N_TCBS 3|OS_N_TCBS must leave a block
OS_CFG_N_TCBS 12|OS_N_TCBS must leave a block
OS_CFG_N_EVENTS 2|OS_N_EVENTS must be 1 to 255
OS_CFG_MAX_QS 11|OS_MAX_QS must be 1 to OS_N_EVENTS
OS_CFG_N_FLAG_GRPS 0|OS_N_FLAG_GRPS must be 1 to 255
OS_CFG_N_MEM_PARTS 0|OS_N_MEM_PARTS must be 1 to 255
OS_CFG_N_TMRS 0|OS_N_TMRS must be 1 to 65535
OS_CFG_N_TMR_SPOKES 0|OS_N_TMR_SPOKES must be 1 to 65535
OS_CFG_TICK_RATE 5|OS_TICK_RATE must be 10 to 10000
OS_CFG_TMR_TICK_DIVIDER 0|OS_TMR_TICK_DIVIDER must be 1 to 65535
OS_CFG_SYS_STK_SIZE 32|OS_SYS_STK_SIZE and OS_TMR_TASK_STK_SIZE must be at least 64
OS_CFG_SEM_EN 0|OS_CFG_SEM_EN 0 needs OS_CFG_TMR_EN 0
OS_CFG_Q_EN 2|OS_CFG_SEM_EN, OS_CFG_Q_EN, OS_CFG_FLAG_EN, OS_CFG_MEM_EN and OS_CFG_TMR_EN are 0 or 1
CASES
exit $status
