#!/usr/bin/env bash
# Runs each case of the ignored-members program on lavapipe through the real
# loader without our layer and with it: exit code and output must be the same.
# usage: ignored_members_through_layer.sh <layer-dir> <program>
set -u
source "$(dirname "$0")/environment.sh"
layer_dir=$1
program=$2
for name in begin-primary pipeline-states imageless-framebuffer request-on-instance; do
    "${programs[@]}" "$program" "$name" > "$work/$name-plain.txt" 2> "$work/$name-plain.err"
    plain=$?
    VK_LAYER_PATH=$layer_dir VK_INSTANCE_LAYERS=$layer "${programs[@]}" "$program" "$name" \
        > "$work/$name-layer.txt" 2> "$work/$name-layer.err"
    through=$?
    if [ $plain -ne 0 ]; then
        fail "$name without the layer exited $plain"; cat "$work/$name-plain.txt" "$work/$name-plain.err" | tail -10
    elif [ $through -ne $plain ] || ! diff "$work/$name-plain.txt" "$work/$name-layer.txt" > /dev/null; then
        fail "$name through the layer exited $through"; cat "$work/$name-layer.txt" "$work/$name-layer.err" | tail -20
    else
        pass "$name ends the same through the layer ($(wc -l < "$work/$name-plain.txt") lines)"
    fi
done
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
