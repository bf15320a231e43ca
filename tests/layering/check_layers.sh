#!/usr/bin/env bash
# check_layers.sh SOURCE_DIR: fails when a file includes a header of a layer it may not use.
#
#   platform/         itself only (what the bottom layers share of the Windows API)
#   diagnostics/      itself and platform/ (what the system says about a port; opens nothing)
#   hex/              itself and platform/ (the file: no devices)
#   channels/         itself, diagnostics/ and platform/ (no files)
#   link/             hex/, channels/, diagnostics/
#   controller/, sim/ the engine (link/, hex/, channels/, diagnostics/); no Qt in the controller
#   records/          itself only (the station's record: knows nothing of devices)
#   cli/, gui/        controller/ and the engine (cli/ also records/ and platform/); neither face
#                     includes the other
# Tests, benchmarks and fuzzers may use anything. The command line also holds no port-text
# parsing ("COM%u (" entries) and no matching of the controller's log texts.
set -uo pipefail
cd "${1:?usage: check_layers.sh SOURCE_DIR}" || exit 2

declare -A ALLOWED=(
    [platform]="platform"
    [diagnostics]="diagnostics platform"
    [hex]="hex platform"
    [channels]="channels diagnostics platform"
    [link]="link hex channels diagnostics"
    [controller]="controller link hex channels diagnostics"
    [sim]="sim link hex channels diagnostics"
    [records]="records"
    [cli]="cli controller link hex channels diagnostics records platform"
    [gui]="gui controller link hex channels diagnostics"
)
LAYERS="channels cli controller diagnostics gui hex link platform records sim tests bench fuzz res"

failures=0
for layer in "${!ALLOWED[@]}"; do
    while IFS= read -r hit; do
        file=${hit%%:*}
        target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$hit")
        case " $LAYERS " in *" $target "*) ;; *) continue ;; esac
        case " ${ALLOWED[$layer]} " in
            *" $target "*) ;;
            *) echo "layering: $file includes $target/, above or beside its own layer"
               failures=$((failures + 1)) ;;
        esac
    done < <(grep -rHE '^#include "[a-z_]+/' "$layer" --include='*.h' --include='*.cpp' || true)
done

# The controller is the ground of every window, the Win32 one included: no toolkit in it.
if grep -rnE '^#include <(Q[A-Za-z]+|qt[a-z]*/)' controller; then
    echo "layering: the controller includes a Qt header"
    failures=$((failures + 1))
fi

# The command line resolves its own arguments and learns what happened from the controller's
# events: it never builds or parses the window's port entries, nor matches log lines.
if grep -rnE '"COM%u \(|PortText|"Programming\.\.\."|"Verification (successfull|failed)"' cli; then
    echo "layering: the command line parses port texts or matches log texts"
    failures=$((failures + 1))
fi

if [ "$failures" -gt 0 ]; then
    exit 1
fi
echo "layering: every include stays within its layer"
