#!/usr/bin/env bash
# check_layers.sh SOURCE_DIR: fails when a file includes a header of a layer it may not use.
#
#   platform/         itself only (what the bottom layers share of the Windows API)
#   hex/, channels/   themselves and platform/ only (the engine's bottom: no devices in hex/, no
#                     files in channels/)
#   link/             hex/, channels/
#   app/, sim/        the engine (link/, hex/, channels/)
#   records/          itself only (the station's record: knows nothing of devices)
#   cli/              app/, records/ and the engine
# Tests, benchmarks and fuzzers may use anything. The command line also holds no port-text
# parsing ("COM%u (" entries) and no matching of the controller's log texts.
set -uo pipefail
cd "${1:?usage: check_layers.sh SOURCE_DIR}" || exit 2

declare -A ALLOWED=(
    [platform]="platform"
    [hex]="hex platform"
    [channels]="channels platform"
    [link]="link hex channels"
    [app]="app link hex channels"
    [sim]="sim link hex channels"
    [records]="records"
    [cli]="cli app link hex channels records"
)
LAYERS="app channels cli hex link platform records sim tests bench fuzz res"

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
