# Sourced by the real-loader test scripts: a private runtime folder, the
# lavapipe driver only, no layer set from outside, and pass/fail counting.
layer=VK_LAYER_ZUV_state_tracker
work=$(mktemp -d)
xvfb_pid=""
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null; rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CACHE_HOME="$work/cache"
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
export VK_ICD_FILENAMES=$lavapipe VK_DRIVER_FILES=$lavapipe
unset VK_INSTANCE_LAYERS VK_LOADER_LAYERS_ENABLE VK_LAYER_PATH VK_ADD_LAYER_PATH
# A layer built with sanitizers runs inside programs that are not: the test
# passes the sanitizer runtimes to preload into every program it starts.
programs=()
if [ -n "${ZUV_PRELOAD:-}" ]; then
    programs=(env "LD_PRELOAD=$ZUV_PRELOAD")
fi
# With ThreadSanitizer (ZUV_TSAN_LAYER names the layer's library) the programs
# log their reports, which check_races reads; the exit codes stay the programs' own.
if [ -n "${ZUV_TSAN_LAYER:-}" ]; then
    mkdir "$work/tsan"
    export TSAN_OPTIONS="exitcode=0 report_signal_unsafe=0 log_path=$work/tsan/log"
fi
check_races() {
    [ -n "${ZUV_TSAN_LAYER:-}" ] || return 0
    local logs=("$work"/tsan/log*)
    [ -e "${logs[0]}" ] || { pass "no ThreadSanitizer report"; return; }
    if python3 "$(dirname "${BASH_SOURCE[0]}")/layer_races.py" "$ZUV_TSAN_LAYER" "${logs[@]}"; then
        pass "no ThreadSanitizer report on the layer's own state"
    else
        fail "ThreadSanitizer reports races on the layer's own state"
    fi
}
passes=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }
# start_display: a display of our own for windowed programs when Xvfb is
# installed (DISPLAY stays as it was otherwise); the server ends with the script.
start_display() {
    command -v Xvfb > /dev/null && command -v xdpyinfo > /dev/null || return 0
    local display=:$((100 + RANDOM % 800))
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
        DISPLAY=$display xdpyinfo > /dev/null 2>&1 && break
        sleep 0.1
    done
    export DISPLAY=$display
}
