#!/usr/bin/env bash
# Runs one fuzz target over its seed corpus and then on new inputs, keeping
# the seed folder as it is: what the run finds goes to a fresh work folder.
#   run_fuzz.sh FUZZER SEEDS WORK [libFuzzer options ...]
# Exits non-zero (with the crashing input in WORK/crashes/) on any finding.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3
shift 3
rm -rf "$work"
mkdir -p "$work/corpus" "$work/crashes"
exec "$fuzzer" -seed=1 -print_final_stats=1 -malloc_limit_mb=256 -artifact_prefix="$work/crashes/" "$@" "$work/corpus" "$seeds"
