# Sourced by tools/demo and tools/test: how many build and test jobs run at
# once. The JOBS environment variable sets it, --jobs N overrides that, and
# without either every core is used (nproc).

# jobs_check NAME VALUE WHERE: exits with a message unless VALUE is a whole
# number from 1 to 1024.
jobs_check() {
  if [[ ! "$2" =~ ^[0-9]+$ ]] || (( 10#$2 < 1 || 10#$2 > 1024 )); then
    echo "$1: $3 must be a whole number from 1 to 1024 (got '$2')" >&2
    exit 2
  fi
}

# jobs_default NAME: prints JOBS if set (checked), else the number of cores.
jobs_default() {
  if [[ -n "${JOBS:-}" ]]; then
    jobs_check "$1" "$JOBS" "JOBS"
    echo $((10#$JOBS))
  else
    nproc 2>/dev/null || echo 2
  fi
}
