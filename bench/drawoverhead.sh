#!/usr/bin/env bash
# Draw rate of piglit's drawoverhead on OpenGL over Vulkan (Mesa's zink on
# lavapipe) without and with the layer, runs interleaved so that both see the
# same machine, and the ratio of the medians per test.
# usage: bench/drawoverhead.sh [layer-dir] [runs] [tests...]
#   layer-dir  the folder holding the layer's manifest (default: build/layer)
#   runs       runs per test and side (default: 5)
#   tests      drawoverhead test numbers (default: 1 3 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
layer_dir=$(cd "${1:-$top/build/layer}" && pwd)
runs=${2:-5}
shift $(($# > 2 ? 2 : $#))
tests=("$@")
[ ${#tests[@]} -gt 0 ] || tests=(1 3 5)

drawoverhead=$(dpkg -L piglit 2> /dev/null | grep '/bin/drawoverhead$' | head -n 1 || true)
[ -x "$drawoverhead" ] || { echo "drawoverhead not found: apt-get install piglit" >&2; exit 1; }
command -v Xvfb > /dev/null || { echo "Xvfb not found: apt-get install xvfb" >&2; exit 1; }
[ -f "$layer_dir/VK_LAYER_ZUV_state_tracker.json" ] || { echo "no layer manifest in $layer_dir" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=""
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null; rm -rf "$work"' EXIT
display=:$((100 + RANDOM % 800))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
    DISPLAY=$display xdpyinfo > /dev/null 2>&1 && break
    sleep 0.1
done

mkdir -m 700 "$work/runtime"
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
unset VK_INSTANCE_LAYERS VK_LOADER_LAYERS_ENABLE VK_LAYER_PATH VK_ADD_LAYER_PATH
export DISPLAY=$display XDG_RUNTIME_DIR="$work/runtime" VK_ICD_FILENAMES=$lavapipe VK_DRIVER_FILES=$lavapipe
export LIBGL_ALWAYS_SOFTWARE=1 MESA_LOADER_DRIVER_OVERRIDE=zink NODEVICE_SELECT=1

# Thousands of draws per second: the third column of the test's line. A fresh
# shader cache per run keeps Mesa's cache out of the figures.
rate() {  # test, then the environment of the side
    local test=$1
    shift
    env XDG_CACHE_HOME="$(mktemp -d -p "$work")" "$@" "$drawoverhead" -auto -test "$test" -duration 1 2>&1 |
        sed 's/\x1b\[[0-9;]*m//g' | awk -F, -v t="$test" '$1 + 0 == t && NF >= 3 { gsub(/ /, "", $3); print $3 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-6s %12s %12s %8s\n' test "no layer" "layer" ratio
for test in "${tests[@]}"; do
    : > "$work/plain" && : > "$work/layer"
    for _ in $(seq "$runs"); do
        rate "$test" >> "$work/plain"
        rate "$test" VK_ADD_LAYER_PATH="$layer_dir" VK_LOADER_LAYERS_ENABLE=VK_LAYER_ZUV_state_tracker >> "$work/layer"
    done
    [ -s "$work/plain" ] && [ -s "$work/layer" ] || { echo "test $test printed no rate" >&2; exit 1; }
    plain=$(median < "$work/plain")
    layered=$(median < "$work/layer")
    printf '%-6s %12s %12s %8s\n' "$test" "$plain" "$layered" "$(awk -v a="$layered" -v b="$plain" 'BEGIN { printf "%.2fx", a / b }')"
done
