#!/usr/bin/env bash
# Runs the object-query program on lavapipe through the real loader with our
# layer enabled.
# usage: object_query_through_layer.sh <layer-dir> <program>
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CACHE_HOME="$work/cache"
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
export VK_ICD_FILENAMES=$lavapipe VK_DRIVER_FILES=$lavapipe
unset VK_LOADER_LAYERS_ENABLE VK_ADD_LAYER_PATH
VK_LAYER_PATH=$1 VK_INSTANCE_LAYERS=VK_LAYER_ZUV_state_tracker "$2"
