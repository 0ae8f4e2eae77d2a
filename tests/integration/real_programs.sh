#!/usr/bin/env bash
# Real Vulkan programs on lavapipe (and OpenGL on Vulkan through zink), each
# run without and then with our layer: they must end the same way.
# usage: real_programs.sh <layer-dir>
set -u
layer_dir=$1
source "$(dirname "$0")/environment.sh"

# A display for the windowed programs.
start_display

# run <name> <summary-filter> <command...>: the filter turns the output into
# what must be equal with and without the layer.
run() {
    local name=$1 filter=$2
    shift 2
    if ! command -v "$1" > /dev/null; then
        echo "skipped: $name ($1 is not installed)"
        return
    fi
    # A fresh shader cache per run keeps Mesa's call stream alike.
    XDG_CACHE_HOME="$work/cache-plain-$name" timeout 600 "${programs[@]}" "$@" > "$work/$name.plain" 2>&1
    local plain=$?
    XDG_CACHE_HOME="$work/cache-layer-$name" VK_ADD_LAYER_PATH=$layer_dir VK_LOADER_LAYERS_ENABLE=$layer \
        VK_LOADER_DEBUG=layer timeout 600 "${programs[@]}" "$@" > "$work/$name.layer" 2>&1
    local layered=$?
    if ! grep -q "Insert instance layer \"$layer\"" "$work/$name.layer"; then
        fail "$name: the layer was not inserted"
        return
    fi
    if [ $plain -ne $layered ]; then
        fail "$name exits $plain without the layer and $layered with it"; tail -20 "$work/$name.layer"
        return
    fi
    if [ "$(eval "$filter" < "$work/$name.plain")" != "$(eval "$filter" < "$work/$name.layer")" ]; then
        fail "$name reports differently through the layer"
        diff <(eval "$filter" < "$work/$name.plain") <(eval "$filter" < "$work/$name.layer") | head -20
        return
    fi
    pass "$name (exit $plain both ways)"
}

nothing='true'
if [ -n "${DISPLAY:-}" ]; then
    run vkcube "$nothing" vkcube --c 300
    run vkcubepp "$nothing" vkcubepp --c 300
    run glmark2-zink "grep -c 'Validation: Success'" \
        env LIBGL_ALWAYS_SOFTWARE=1 MESA_LOADER_DRIVER_OVERRIDE=zink glmark2 --validate
else
    echo "skipped: windowed programs (no Xvfb)"
fi
run ffmpeg-vulkan "$nothing" ffmpeg -nostdin -loglevel error -init_hw_device vulkan=vk:0 -filter_hw_device vk \
    -f lavfi -i testsrc2=size=320x240:rate=30:duration=1 \
    -vf "format=yuv420p,hwupload,scale_vulkan=w=160:h=120,flip_vulkan,hwdownload,format=yuv420p" -f null -

# OpenGL on zink with no display: zink submits on a thread of its own, while
# the program's thread waits for the work and records the same command buffers
# again.
piglit_bin=/usr/lib/x86_64-linux-gnu/piglit/bin
for test in occlusion_query_meta_no_fragments fbo-colormask-formats getteximage-formats; do
    if [ -x "$piglit_bin/$test" ]; then
        run "piglit-$test" "grep -o '\"result\": \"[a-z]*\"'" \
            env PIGLIT_PLATFORM=surfaceless_egl LIBGL_ALWAYS_SOFTWARE=1 MESA_LOADER_DRIVER_OVERRIDE=zink \
            "$piglit_bin/$test" -auto -fbo
    else
        echo "skipped: piglit $test (piglit is not installed)"
    fi
done

check_races
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
