#!/bin/sh
# Compiles (without linking) each kernel source with the board's compiler as
# freestanding C++20, warnings as errors.
# Usage: arm_compile_check.sh COMPILER INCLUDE_DIR... -- SOURCE...
# Exits 77 (skipped) when the compiler is absent.
compiler=$1
shift
if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "arm-none-eabi-g++ not found: freestanding ARM compile check skipped"
    exit 77
fi
includes=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    includes="$includes -I$1"
    shift
done
shift
status=0
for src in "$@"; do
    # shellcheck disable=SC2086
    if "$compiler" -mcpu=arm7tdmi -ffreestanding -fno-exceptions -fno-rtti -std=c++20 \
        -Wall -Wextra -Werror -Wshadow -Wundef $includes -c "$src" -o /dev/null; then
        echo "ok: $src"
    else
        echo "FAILED: $src"
        status=1
    fi
done
exit $status
