#!/usr/bin/env bash
# gui_off_install_test.sh CMAKE SOURCE_DIR GENERATOR [BUILD_WITH_WINDOW]
# Configures the project without the window and checks that its install rules install nothing
# of the window: no program, desktop entry, icon, AppStream metadata, file type or man page.
# BUILD_WITH_WINDOW, a build folder configured with the window, shows that the same search
# does find the window's files there.
set -euo pipefail
cmake=$1 source_dir=$2 generator=$3 build_with_window=${4:-}

# window_files DIR: the installed paths of the window's files in the install scripts of DIR.
window_files() {
    grep -r -h -o -E '[^" ]*(velkor-gui|/applications|/icons/|/metainfo|/mime/)[^" ]*' \
        --include=cmake_install.cmake "$1" | sort -u || true
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$cmake" -S "$source_dir" -B "$work" -G "$generator" -DVELKOR_BUILD_GUI=OFF \
    -DVELKOR_BUILD_TESTS=OFF >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    exit 1
fi

status=0
if ! grep -q -r -E 'TYPE EXECUTABLE FILES "[^"]*/velkor"' --include=cmake_install.cmake "$work"; then
    echo "FAIL: without the window, the command line is not installed either"
    status=1
fi
found=$(window_files "$work")
if [ -n "$found" ]; then
    printf 'FAIL: without the window, these are still installed:\n%s\n' "$found"
    status=1
fi
if [ -n "$build_with_window" ] && [ -z "$(window_files "$build_with_window")" ]; then
    echo "FAIL: no window file found in $build_with_window either: the search finds nothing"
    status=1
fi
exit "$status"
