#!/bin/sh
# Installs the build into a folder of its own, builds the out-of-tree project
# hello/ against it with find_package(Torvanex), and runs the image on the
# installed sam7sim: its UART must say hello with the tick count. Then the
# same project takes the source tree through FetchContent.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
# Exits 77 (skipped) when the cross compiler is absent.
set -e
build=$1 src=$2 work=$3
command -v arm-none-eabi-g++ >/dev/null 2>&1 || { echo "arm-none-eabi-g++ not found: skipped"; exit 77; }
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >"$work.install.log" 2>&1 || { cat "$work.install.log"; exit 1; }
# hello DIR CMAKE_ARGS...: configures and builds hello/ in DIR, runs it.
hello() {
    dir=$1
    shift
    cmake -S "$src/hello" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; exit 1; }
    cmake --build "$dir" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; exit 1; }
    out=$("$work/prefix/bin/sam7sim" --uart --time 2500ms "$dir/hello.elf" </dev/null)
    printf '%s\n' "$out"
    case "$out" in
      *"hello 1 from outside the tree at tick 1"*"hello 2 from outside the tree at tick"*) echo "ok: $dir" ;;
      *) echo "FAILED: unexpected UART output from $dir"; exit 1 ;;
    esac
}
hello "$work/installed" -DCMAKE_TOOLCHAIN_FILE="$work/prefix/lib/cmake/Torvanex/arm-none-eabi.cmake" \
    -DCMAKE_PREFIX_PATH="$work/prefix"
tree=$(cd "$src/../.." && pwd)
hello "$work/fetched" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/arm-none-eabi.cmake" -DTORVANEX_SOURCE_DIR="$tree"
