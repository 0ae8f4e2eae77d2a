#!/usr/bin/env bash
# The device-commands program prints the same with our layer as without it.
# usage: device_commands_through_layer.sh <layer-dir> <program>
set -u
source "$(dirname "$0")/environment.sh"
"${programs[@]}" "$2" > "$work/plain.txt" 2>&1 || fail "the program failed without the layer"
VK_LAYER_PATH=$1 VK_INSTANCE_LAYERS=$layer VK_LOADER_DEBUG=layer "${programs[@]}" "$2" > "$work/layer.txt" 2> "$work/debug.txt" ||
    fail "the program failed through the layer"
grep -q "Insert instance layer \"$layer\"" "$work/debug.txt" || fail "the loader did not insert $layer"
if diff "$work/plain.txt" "$work/layer.txt"; then
    pass "vkGetDeviceProcAddr answers the same through the layer ($(grep -c null "$work/plain.txt") null)"
else
    fail "vkGetDeviceProcAddr answers differ through the layer"
fi
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
