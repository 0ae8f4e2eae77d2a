#!/usr/bin/env bash
# Runs the thread-exit program on lavapipe through the real loader with our
# layer enabled: its threads' last calls come from thread_local destructors.
# usage: thread_exit_through_layer.sh <layer-dir> <program>
set -u
source "$(dirname "$0")/environment.sh"
VK_LAYER_PATH=$1 VK_INSTANCE_LAYERS=$layer "${programs[@]}" "$2" > "$work/out.txt" 2>&1
status=$?
if [ $status -eq 0 ] && grep -q '^thread exits ok$' "$work/out.txt"; then
    pass "calls from thread-exit destructors beside buffer churn"
else
    fail "the thread-exit program exited $status"; tail -40 "$work/out.txt"
fi
check_races
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
