#!/usr/bin/env bash
# `pip install .` as docs/scripting.md shows it, offline: a virtual
# environment that sees Debian's packages, an install without build
# isolation from a copy of the package's sources, then the example suite
# with the installed plugin (no PYTHONPATH, no -p).
#   pip_install.sh SOURCE_DIR PYTHON DEMO_ELF
set -euo pipefail
src=$1 python=$2 elf=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/docs"
cp -r "$src/sim" "$src/setup.py" "$src/pyproject.toml" "$work/src/"
cp "$src/docs/scripting.md" "$work/src/docs/"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-build-isolation --no-index --quiet "$work/src"
cd "$work"
unset PYTHONPATH
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider --sam7sim-elf "$elf" "$src/examples/pytest"
