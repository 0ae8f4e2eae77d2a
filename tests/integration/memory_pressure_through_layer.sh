#!/usr/bin/env bash
# Runs the memory-pressure program on lavapipe through the real loader with our
# layer enabled; the program's own arguments follow.
# usage: memory_pressure_through_layer.sh <layer-dir> <program> [--iterations N] [--rate N] [--seed N]
set -u
layer_dir=$1
program=$2
shift 2
source "$(dirname "$0")/environment.sh"
VK_LAYER_PATH=$layer_dir VK_INSTANCE_LAYERS=$layer "${programs[@]}" "$program" "$@" > "$work/out.txt" 2>&1
status=$?
if [ $status -eq 0 ]; then
    pass "$(grep '^memory pressure: .* allocations by the layer' "$work/out.txt")"
else
    fail "the memory-pressure program exited $status"; tail -60 "$work/out.txt"
fi
check_races
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
