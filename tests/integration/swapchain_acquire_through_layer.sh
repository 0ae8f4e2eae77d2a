#!/usr/bin/env bash
# Runs the swapchain-acquisition program on lavapipe through the real loader
# with our layer enabled, on an Xvfb display of its own; without Xvfb the test
# is skipped (exit 77).
# usage: swapchain_acquire_through_layer.sh <layer-dir> <program>
set -u
source "$(dirname "$0")/environment.sh"
start_display
if [ -z "${xvfb_pid}" ]; then
    echo "skipped: no Xvfb"
    exit 77
fi
VK_LAYER_PATH=$1 VK_INSTANCE_LAYERS=$layer "${programs[@]}" "$2"
