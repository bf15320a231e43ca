#!/usr/bin/env bash
# foreign_formats_test.sh VELKOR SAMPLE
# The conversion commands that velkor gives for files of other formats, run as a user would run
# them: the sample firmware is turned into each format with the Debian tools (srec_cat, objcopy,
# iconv, printf), velkor must refuse it naming the format, and the command it prints must turn
# it back into a file that velkor judges exactly as the sample.
set -euo pipefail
velkor=$1 sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
expected=$("$velkor" image "$sample")
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# The program flash is at 0x9D000000, 0x1D000000 in the file's physical addresses.
srec_cat "$sample" -intel -offset -0x1D000000 -o firmware.bin -binary
srec_cat "$sample" -intel -o firmware.s19
objcopy -I binary -O elf32-little --change-section-address .data=0x1D000000 firmware.bin \
    firmware.elf
{ printf '\xEF\xBB\xBF'; cat "$sample"; } >with-bom.hex
iconv -f ASCII -t UTF-16 "$sample" >utf16.hex

for file in firmware.bin firmware.s19 firmware.elf with-bom.hex utf16.hex; do
    status=0
    message=$("$velkor" image "$PWD/$file" 2>&1) || status=$?
    [ "$status" -eq 2 ] || fail "$file: velkor image exited with $status: $message"
    command=$(sed -n 's/.* with \(.*\) (exit 2)$/\1/p' <<<"$message")
    if [ -z "$command" ]; then
        fail "$file: no conversion command in: $message"
        continue
    fi
    echo "$file: $command"
    eval "$command" || fail "$file: the command failed: $command"
    converted=${file%.*}.hex
    [ "$file" = with-bom.hex ] && converted=$file
    [ "$file" = utf16.hex ] && converted=utf16-intel.hex
    got=$("$velkor" image "$PWD/$converted" 2>&1) || true
    [ "$got" = "$expected" ] || fail "$file converted: velkor image says '$got', the sample '$expected'"
done
if ((failures)); then
    exit 1
fi
echo "every conversion gives back the sample: $expected"
