#!/usr/bin/env bash
# Runs real Vulkan programs on lavapipe through the real loader, with and
# without our layer, and with the Khronos validation layer above and below it:
# what passes through must be unchanged.
# usage: run_through_layer.sh <layer-dir> <smoke-program>
set -u
layer_dir=$1
smoke=$2
validation_dir=/usr/share/vulkan/explicit_layer.d
source "$(dirname "$0")/environment.sh"

# The library exports exactly the loader-interface functions.
if command -v nm > /dev/null; then
    exports=$(nm -D --defined-only "$layer_dir"/libVkLayer_zuv_state_tracker.so | awk '{print $3}' | sort | tr '\n' ' ')
    if [ "$exports" = "vkGetDeviceProcAddr vkGetInstanceProcAddr vkNegotiateLoaderLayerInterfaceVersion " ]; then
        pass "the library exports exactly the three loader-interface functions"
    else
        fail "the library exports: $exports"
    fi
fi

# Loads the layer: the loader must say it inserted it.
VK_LAYER_PATH=$layer_dir VK_INSTANCE_LAYERS=$layer VK_LOADER_DEBUG=layer \
    "${programs[@]}" "$smoke" > "$work/debug.txt" 2>&1 || fail "smoke program through the layer (see below)"
if grep -q "Insert instance layer \"$layer\"" "$work/debug.txt"; then
    pass "the loader inserts $layer"
else
    fail "the loader did not insert $layer"; tail -20 "$work/debug.txt"
fi

# vulkaninfo prints the same, apart from our layer's own entry in the layer list.
if command -v vulkaninfo > /dev/null; then
    "${programs[@]}" vulkaninfo > "$work/info-plain.txt" 2>&1
    VK_ADD_LAYER_PATH=$layer_dir VK_LOADER_LAYERS_ENABLE=$layer "${programs[@]}" vulkaninfo > "$work/info-layer.txt" 2>&1
    # Drop our block from the layer list (it starts at our name and ends at the next blank line) and the count line.
    strip() { awk -v name="$layer" '
        index($0, name) == 1 { skipping = 1 }
        skipping && /^$/ { skipping = 0; next }
        !skipping && !/^Layers: count = / && !/VK_LOADER_LAYERS_ENABLE/' "$1"; }
    if diff <(strip "$work/info-plain.txt") <(strip "$work/info-layer.txt") > "$work/info.diff"; then
        pass "vulkaninfo prints the same through the layer ($(wc -l < "$work/info-plain.txt") lines)"
    else
        fail "vulkaninfo differs through the layer"; head -40 "$work/info.diff"
    fi
    if grep -q "^$layer " "$work/info-layer.txt"; then pass "vulkaninfo lists $layer"; else fail "vulkaninfo does not list $layer"; fi
else
    fail "vulkaninfo is not installed"
fi

# The smoke program with validation alone, then with our layer above and below it.
# The loader orders explicit layers by the folders of VK_LAYER_PATH: the first folder is nearest the application.
run_smoke() {  # name, VK_LAYER_PATH, layers
    VK_LAYER_PATH=$2 VK_INSTANCE_LAYERS=$3 "${programs[@]}" "$smoke" --leak-fence > "$work/$1.txt" 2> "$work/$1.err"
    local status=$?
    if [ $status -ne 0 ] || ! grep -q '^copy ok$' "$work/$1.txt"; then
        fail "smoke program ($1) exited $status"; cat "$work/$1.txt" "$work/$1.err" | tail -20
    fi
    sed -n 's/^validation messages: //p' "$work/$1.txt"
}
if [ -f "$validation_dir/VkLayer_khronos_validation.json" ]; then
    alone=$(run_smoke validation-only "$validation_dir" VK_LAYER_KHRONOS_validation)
    above=$(run_smoke ours-above-validation "$layer_dir:$validation_dir" "$layer:VK_LAYER_KHRONOS_validation")
    below=$(run_smoke ours-below-validation "$validation_dir:$layer_dir" "VK_LAYER_KHRONOS_validation:$layer")
    # Handles differ from run to run; the messages must not.
    texts() { grep '^validation: ' "$work/$1.err" | sed -E 's/0x[0-9a-fA-F]+/0x/g; s/\[[^]]*\]//g' | sort; }
    if [ -n "$alone" ] && [ "$alone" -gt 0 ] && [ "$alone" = "$above" ] && [ "$alone" = "$below" ] &&
        diff <(texts validation-only) <(texts ours-above-validation) > /dev/null &&
        diff <(texts validation-only) <(texts ours-below-validation) > /dev/null; then
        pass "validation reports the same $alone messages with our layer above and below it"
    else
        fail "validation messages differ: alone '$alone', ours above '$above', ours below '$below'"
        diff "$work/validation-only.err" "$work/ours-above-validation.err" | head -20
        diff "$work/validation-only.err" "$work/ours-below-validation.err" | head -20
    fi
else
    fail "the Khronos validation layer is not installed"
fi

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
