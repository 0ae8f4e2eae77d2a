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
passes=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }
