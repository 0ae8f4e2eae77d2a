# Sourced by the real-loader test scripts: a private runtime folder, the
# lavapipe driver only, no layer set from outside, and pass/fail counting.
layer=VK_LAYER_ZUV_state_tracker
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
