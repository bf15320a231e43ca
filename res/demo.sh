#!/usr/bin/env bash
# The demo: flashes the sample firmware into a simulated QZ417 on a pseudo-terminal, exactly as
# it would go to a real device on /dev/ttyUSB0, then checks the simulated flash against the file.
#
#   res/demo.sh BUILD_DIR
#
# Exits with velkor's exit code (0 when the update succeeded); leaves no process behind.
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 1
fi
BUILD=$(cd "$1" && pwd) || exit 1
RES=$(cd "$(dirname "$0")" && pwd)
VELKOR=$BUILD/cli/velkor
SIM=$BUILD/sim/velkor-sim
for program in "$VELKOR" "$SIM"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is not built" >&2
        exit 1
    fi
done

WORK=$(mktemp -d /tmp/velkor-demo-XXXXXX)
SIM_PID=""
stop_sim() {
    if [ -n "$SIM_PID" ]; then
        kill -TERM "$SIM_PID" 2>/dev/null
        wait "$SIM_PID" 2>/dev/null
        SIM_PID=""
    fi
}
cleanup() {
    stop_sim
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== Starting a simulated QZ417 (velkor-sim) on a pseudo-terminal"
FIRMWARE=$RES/sample_firmware.hex
if [ ! -f "$FIRMWARE" ]; then
    FIRMWARE=$WORK/sample_firmware.hex
    python3 "$RES/make_sample_hex.py" --output "$FIRMWARE" || exit 1
fi

"$SIM" --pty --dump-flash "$WORK/flash.bin" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
PORT=""
for _ in $(seq 100); do
    PORT=$(head -1 "$WORK/sim.out" 2>/dev/null)
    [ -n "$PORT" ] && break
    sleep 0.1
done
if [ -z "$PORT" ]; then
    echo "demo: velkor-sim did not start" >&2
    cat "$WORK/sim.err" >&2
    exit 1
fi

echo "== Simulated QZ417 on $PORT"
echo "== The file, judged offline: velkor image $(basename "$FIRMWARE")"
echo "   $("$VELKOR" image "$FIRMWARE")"
echo "== velkor flash $(basename "$FIRMWARE") --port $PORT"
"$VELKOR" flash "$FIRMWARE" --port "$PORT" --timeout 120
CODE=$?
echo "== velkor exited with $CODE"

# The simulator writes its flash as it ends; compare the file's range with it.
echo "== Stopping the simulated device and comparing its flash with the file"
stop_sim
if [ "$CODE" -eq 0 ] && [ -f "$WORK/flash.bin" ]; then
    read -r START LENGTH <<<"$("$VELKOR" image "$FIRMWARE" |
        sed -E 's/start=0x([0-9A-F]+) length=([0-9]+).*/\1 \2/')"
    OFFSET=$((16#$START - 0x9D000000))
    if python3 - "$FIRMWARE" "$WORK/flash.bin" "$OFFSET" "$LENGTH" <<'PY'; then
import sys

hex_path, flash_path, offset, length = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
image = bytearray(b"\xff" * (offset + length))
upper = 0
with open(hex_path) as hex_file:
    for line in hex_file:
        line = line.strip()
        if not line.startswith(":"):
            continue
        record = bytes.fromhex(line[1:])
        count, address, kind = record[0], (record[1] << 8) | record[2], record[3]
        if kind == 4:
            upper = (record[4] << 8) | record[5]
        elif kind == 0:
            where = ((upper << 16) | address) + 0x80000000 - 0x9D000000
            for i, byte in enumerate(record[4:4 + count]):
                if 0 <= where + i < len(image):
                    image[where + i] = byte
with open(flash_path, "rb") as flash_file:
    flash = flash_file.read()
sys.exit(0 if flash[offset:offset + length] == image[offset:offset + length] else 1)
PY
        echo "== The simulated flash holds the file's $LENGTH bytes from 0x$START"
    else
        echo "== The simulated flash does NOT match the file" >&2
        CODE=5
    fi
fi
exit "$CODE"
