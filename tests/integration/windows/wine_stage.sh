#!/usr/bin/env bash
# The Windows stage: the installed layer under the Khronos loader for Windows,
# in Wine (winevulkan forwarding to lavapipe, an Xvfb of our own), registered
# as an installer registers it. Each program of the Windows build runs from a
# folder of its own, with the layer enabled by name and without it (then given
# --without-layer), and must pass both ways; vulkaninfo writes the same -j
# report and vkcube runs its frames and exits as without the layer.
# usage: wine_stage.sh <windows-build-dir> <windows-loader-dir>
set -u
build=$1
loader_dir=$2
layer=VK_LAYER_ZUV_state_tracker
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
started=$SECONDS

work=$(mktemp -d)
xvfb_pid=""
finish() {
    WINEPREFIX=$work/prefix "$wineserver" -k > /dev/null 2>&1
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null && wait "$xvfb_pid" 2> /dev/null
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM
passes=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

# The Windows programs see only what Wine hands on as WINEVK_*; the host's
# loader inside winevulkan sees the host's VK_* and must pick lavapipe alone.
unset VK_INSTANCE_LAYERS VK_LOADER_LAYERS_ENABLE VK_LAYER_PATH VK_ADD_LAYER_PATH VK_LOADER_DEBUG
for variable in $(compgen -e | grep '^WINEVK_'); do unset "$variable"; done
export VK_ICD_FILENAMES=$lavapipe VK_DRIVER_FILES=$lavapipe WINEPREFIX=$work/prefix WINEDEBUG=-all
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime

# Without a display winevulkan has no instance to give.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(head -1 "$work/display")

"$wine" wineboot -i > "$work/wineboot.log" 2>&1 && "$wineserver" -w || { cat "$work/wineboot.log"; exit 1; }

cmake --install "$build" --prefix "$work/install" > "$work/install.log" || { cat "$work/install.log"; exit 1; }
manifest="Z:${work//\//\\}\\install\\bin\\$layer.json"
"$wine" reg add 'HKLM\SOFTWARE\Khronos\Vulkan\ExplicitLayers' /v "$manifest" /t REG_DWORD /d 0 /f > /dev/null ||
    exit 1

# The programs' own folder, holding the loader beside them; the layer stays in
# the installed bin folder. vulkaninfo needs the MinGW C++ runtime beside it.
app=$work/app
mkdir "$app"
cp "$loader_dir"/vulkan-1.dll "$loader_dir"/vulkaninfo.exe "$loader_dir"/vkcube.exe "$app/"
for runtime in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    cp "$(x86_64-w64-mingw32-g++-posix -print-file-name=$runtime)" "$app/"
done
# Each line: a program's path, whether the loader is to be quiet, then the
# arguments it takes both ways.
mapfile -t lines < "$build/tests/integration/windows/programs.txt"
for line in "${lines[@]}"; do
    read -r program _ <<< "$line"
    cp "$program" "$app/"
done
chmod -R u+w "$app"
cd "$app"

# run <output-name> with|with-quiet|without <program> [arguments...]: the exit
# code; the program's output and (with) the loader's layer messages go to
# <output-name>.txt.
run() {
    local name=$1 how=$2
    shift 2
    if [ "$how" = with ]; then
        WINEVK_INSTANCE_LAYERS=$layer WINEVK_LOADER_DEBUG=error,layer timeout 120 "$wine" "$@" > "$work/$name.txt" 2>&1
    elif [ "$how" = with-quiet ]; then
        WINEVK_INSTANCE_LAYERS=$layer timeout 120 "$wine" "$@" > "$work/$name.txt" 2>&1
    else
        timeout 120 "$wine" "$@" > "$work/$name.txt" 2>&1
    fi
}
inserted() { grep -q "Insert instance layer \"$layer\"" "$work/$1.txt"; }
# The output without the loader's notes, keeping its errors.
show() { grep -Ev '^(INFO|DEBUG|WARNING) *\||^(LAYER|WARNING):|^ ' "$work/$1.txt" | tail -20; }

for line in "${lines[@]}"; do
    read -r program loader_messages arguments <<< "$line"
    read -ra arguments <<< "$arguments"
    name=$(basename "$program" .exe)
    with=with
    [ "$loader_messages" = quiet ] && with=with-quiet
    run "$name-with" $with "$name.exe" "${arguments[@]}"
    status=$?
    if [ $status -ne 0 ] || { [ $with = with ] && ! inserted "$name-with"; }; then
        fail "$name with the layer exited $status"; show "$name-with"
    else
        pass "$name with the layer: $(show "$name-with" | tail -1)"
    fi
    run "$name-without" without "$name.exe" --without-layer "${arguments[@]}"
    status=$?
    if [ $status -ne 0 ]; then
        fail "$name without the layer exited $status"; show "$name-without"
    else
        pass "$name without the layer: $(show "$name-without" | tail -1)"
    fi
done

# vulkaninfo -j writes its report into the current folder.
mkdir "$work/json-with" "$work/json-without"
(cd "$work/json-with" && run vulkaninfo-with with "$app/vulkaninfo.exe" -j) || fail "vulkaninfo -j with the layer exited $?"
(cd "$work/json-without" && run vulkaninfo-without without "$app/vulkaninfo.exe" -j) || fail "vulkaninfo -j without the layer exited $?"
reports=("$work"/json-without/*.json)
if ! inserted vulkaninfo-with; then
    fail "vulkaninfo: the loader did not insert $layer"; show vulkaninfo-with
elif [ -f "${reports[0]}" ] && cmp -s "${reports[0]}" "$work/json-with/$(basename "${reports[0]}")"; then
    pass "vulkaninfo -j writes the same report with the layer ($(wc -c < "${reports[0]}") bytes)"
else
    fail "vulkaninfo -j reports differ"; ls -l "$work"/json-with "$work"/json-without
fi

frames=300
run vkcube-with with vkcube.exe --c $frames --suppress_popups
with=$?
run vkcube-without without vkcube.exe --c $frames --suppress_popups
without=$?
if [ $with -eq 0 ] && [ $without -eq 0 ] && inserted vkcube-with; then
    pass "vkcube runs $frames frames on a Win32 surface and exits 0 with and without the layer"
else
    fail "vkcube exited $with with the layer, $without without it"; show vkcube-with
fi

echo "windows stage: $passes passed, $failures failed in $((SECONDS - started)) s"
[ $failures -eq 0 ]
