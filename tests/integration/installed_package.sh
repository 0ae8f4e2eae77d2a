#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds a small C tool against the
# installed client package (CMake and pkg-config, each alone) and runs it
# through the installed layer.
# usage: installed_package.sh <build-dir> <tool-source-dir>
set -u
build=$1
tool=$2
source "$(dirname "$0")/environment.sh"
prefix="$work/prefix"
if ! cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1; then
    cat "$work/install.log"
    fail "cmake --install"
    exit 1
fi

# The installed manifest names the library without a folder: the system's
# library search finds it.
libdir=$(dirname "$(find "$prefix" -name 'libVkLayer_zuv_state_tracker.so' | head -n 1)")
pkgconfig=$(dirname "$(find "$prefix" -name zuv_object_query.pc | head -n 1)")
run_tool() {  # name, program
    VK_LAYER_PATH="$prefix/share/vulkan/explicit_layer.d" VK_INSTANCE_LAYERS=$layer \
        LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "${programs[@]}" "$2" &&
        pass "$1" || fail "$1"
}

if cmake -S "$tool" -B "$work/cmake-tool" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > "$work/cmake.log" 2>&1 &&
    cmake --build "$work/cmake-tool" >> "$work/cmake.log" 2>&1; then
    run_tool "tool built with find_package" "$work/cmake-tool/installed_tool"
else
    cat "$work/cmake.log"
    fail "the tool does not build with find_package(zuv_object_query)"
fi

flags=$(PKG_CONFIG_PATH="$pkgconfig" pkg-config --cflags --libs zuv_object_query)
if cc -std=c11 -Wall -Werror -o "$work/pkg-config-tool" "$tool/tool.c" $flags; then
    run_tool "tool built with pkg-config" "$work/pkg-config-tool"
else
    fail "the tool does not build with pkg-config's flags ($flags)"
fi

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
