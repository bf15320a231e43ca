#!/usr/bin/env bash
# check_package.sh BUILD_DIR DEB...
# Checks the Debian packages made from BUILD_DIR as a user would meet them: installed with dpkg
# into a throw-away root, velkor's Depends free of Qt and velkor-gui's naming velkor, the
# installed programs run, the installed man pages read (each with its EXIT STATUS), the desktop
# entry and AppStream metadata validated, and lintian finds no error. Then installs BUILD_DIR
# under another prefix to see the permissions note follow it.
set -euo pipefail
build=$(realpath "$1")
shift
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

declare -A package_file
for deb in "$@"; do
    package=$(dpkg-deb -f "$deb" Package)
    package_file[$package]=$deb
    echo "$deb ($(stat -c %s "$deb") bytes): $(dpkg-deb -f "$deb" Depends)"
done
for package in velkor velkor-gui velkor-sim; do
    [ -n "${package_file[$package]:-}" ] || fail "no package $package among: $*"
done

# The command line's package is what a headless line PC installs: nothing of Qt.
velkor_depends=$(dpkg-deb -f "${package_file[velkor]}" Depends)
if grep -qi 'qt' <<<"$velkor_depends"; then
    fail "velkor depends on Qt: $velkor_depends"
fi
# The station's PostgreSQL record loads libpq when it is opened: the package names it, and the
# program does not link it (its libraries would slow the start of every run).
grep -qw 'libpq5' <<<"$velkor_depends" || fail "velkor does not depend on libpq5: $velkor_depends"
if [ -n "${package_file[velkor-gui]:-}" ]; then
    gui_depends=$(dpkg-deb -f "${package_file[velkor-gui]}" Depends)
    grep -q "velkor (= $(dpkg-deb -f "${package_file[velkor]}" Version))" <<<"$gui_depends" ||
        fail "velkor-gui does not depend on this version of velkor: $gui_depends"
fi

# Installed by dpkg into a root of their own: only the system's libraries, which that root lacks,
# are taken as given.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless \
    --log=/dev/null -i "$@" >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log" >&2
    fail "dpkg could not install the packages into $root"
}
echo "installed: $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Package} ${Status}, ')"

# The programs run from the unpacked root; they link the project's own code statically and
# the system's libraries from their packages.
version=$(dpkg-deb -f "$1" Version)
for program in velkor velkor-sim; do
    [ "$("$root/usr/bin/$program" --version)" = "$program $version" ] ||
        fail "$program --version does not report the package's version $version"
done
sample=$source_dir/res/sample_firmware.hex
installed_image=$("$root/usr/bin/velkor" image "$sample") || fail "the installed velkor image failed"
[ "$installed_image" = "$("$build/cli/velkor" image "$sample")" ] ||
    fail "the installed velkor image prints '$installed_image', the built one otherwise"
echo "velkor image: $installed_image"
! readelf -d "$root/usr/bin/velkor" | grep -q 'NEEDED.*libpq' || fail "velkor links libpq"

# Every installed man page renders without a warning and names its program.
for page in "$root"/usr/share/man/man1/*.1.gz; do
    program=$(basename "$page" .1.gz)
    text=$(MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" 2>"$work/man-warnings") ||
        fail "man -l $page failed"
    [ ! -s "$work/man-warnings" ] || fail "man -l $page warns: $(cat "$work/man-warnings")"
    grep -q "^ *$program - " <<<"$text" || fail "$page has no NAME line for $program"
    for heading in SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
        grep -q "^$heading" <<<"$text" || fail "$page has no $heading section"
    done
done
echo "man pages: $(cd "$root/usr/share/man/man1" && echo *.1.gz)"

# The note names the folder the package puts the udev rule in.
note=$root/usr/share/doc/velkor/README-permissions.txt
rules_dir=$(sed -n 's/.*installed into \([^,]*\),.*/\1/p' "$note")
[ -f "$root$rules_dir/60-velkor.rules" ] ||
    fail "the permissions note names '$rules_dir', where the package has no 60-velkor.rules"

for desktop in "$root"/usr/share/applications/*.desktop; do
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$desktop" || fail "$desktop is not a valid desktop entry"
    fi
done
# A component id that is not a reverse domain name is a warning only; errors fail.
for metainfo in "$root"/usr/share/metainfo/*.xml; do
    if command -v appstreamcli >/dev/null; then
        report=$(appstreamcli validate --no-net "$metainfo" || true)
        echo "appstreamcli validate: $report"
        ! grep -q '^E:' <<<"$report" || fail "$metainfo has AppStream errors"
    fi
done

# lintian as a user would run it; notes are shown, errors and warnings fail.
lintian_report=$(lintian --display-info "$@" 2>&1 | grep -v 'running with root privileges' || true)
echo "lintian: ${lintian_report:-no tags}"
! grep -q '^[EW]:' <<<"$lintian_report" || fail "lintian reports errors or warnings"

# Installed under another prefix, the note names that prefix's rules folder.
cmake --install "$build" --prefix "$work/elsewhere" --component velkor >/dev/null
grep -q "installed into $work/elsewhere/lib/udev/rules.d," "$work/elsewhere/share/doc/velkor/README-permissions.txt" ||
    fail "after cmake --install --prefix, the permissions note does not name the prefix's rules folder"

if ((failures)); then
    echo "$failures package check(s) failed" >&2
    exit 1
fi
echo "package checks passed: $*"
