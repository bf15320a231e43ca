#!/usr/bin/env bash
# gui_off_install_test.sh SOURCE_DIR GENERATOR [BUILD_WITH_WINDOW]
# Configures the project without the window and checks that its install rules install nothing
# of the window: no program, desktop entry, icon, AppStream metadata, file type or man page.
# BUILD_WITH_WINDOW, a build folder configured with the window, shows that the same search
# does find the window's files there.
set -euo pipefail
source_dir=$1 generator=$2 build_with_window=${3:-}

# window_files DIR: the installed paths of the window's files in the install scripts of DIR.
window_files() {
    grep -r -h -o -E '[^" ]*(velkor-gui|/applications|/icons/|/metainfo|/mime/)[^" ]*' \
        --include=cmake_install.cmake "$1" | sort -u || true
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source_dir" -B "$work" -G "$generator" -DVELKOR_BUILD_GUI=OFF -DVELKOR_BUILD_TESTS=OFF \
    >"$work.log" 2>&1 || { cat "$work.log"; rm -f "$work.log"; exit 1; }
rm -f "$work.log"

status=0
if ! grep -q -r '/velkor"' --include=cmake_install.cmake "$work"; then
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
