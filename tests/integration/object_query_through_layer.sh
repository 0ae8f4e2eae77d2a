#!/usr/bin/env bash
# Runs the object-query program on lavapipe through the real loader with our
# layer enabled.
# usage: object_query_through_layer.sh <layer-dir> <program>
set -u
source "$(dirname "$0")/environment.sh"
VK_LAYER_PATH=$1 VK_INSTANCE_LAYERS=$layer "${programs[@]}" "$2"
