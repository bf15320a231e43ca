#!/bin/sh
# The Windows installer under Wine: a silent install (/S) puts velkor-gui.exe and velkor.exe in
# Program Files with a Start-menu entry, the installed velkor.exe runs, the zip holds the same
# programs, and a silent uninstall leaves nothing in Program Files.
#   check_installer.sh SETUP_EXE ZIP VERSION   (WINEPREFIX, VELKOR_WINE, VELKOR_WINESERVER set)
set -eu
setup=$1
zip=$2
version=$3
wine=$VELKOR_WINE
folder="$WINEPREFIX/drive_c/Program Files/velkor"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/QZ417 Firmware Manager.lnk"
fail() { echo "check_installer: $*" >&2; exit 1; }

# As in the window table: the server up for the whole check, and no COM name of the Wine folder
# leading to one of the machine's serial ports (Wine maps /dev/ttyS0 to a free COM name when its
# services start; /dev/ttyS0 is the console here).
# The server left by the tests before may still be up: one that starts while it runs exits at
# once (status 2), so it is stopped and waited for first.
"$VELKOR_WINESERVER" -k 2>/dev/null || true
"$VELKOR_WINESERVER" -w
"$VELKOR_WINESERVER" -p
trap '"$VELKOR_WINESERVER" -k 2>/dev/null || true' EXIT
"$wine" reg query 'HKLM\Software\Wine\Ports' >/dev/null
for link in "$WINEPREFIX"/dosdevices/com*; do
  case $(readlink -f "$link") in
    /dev/ttyS*) rm -f "$link" ;;
  esac
done
rm -rf "$folder"
"$wine" "$setup" /S || fail "the silent install failed (status $?)"
for file in velkor-gui.exe velkor.exe uninstall.exe; do
  [ -f "$folder/$file" ] || fail "not installed: $folder/$file"
done
[ -f "$menu" ] || fail "no Start-menu entry: $menu"
said=$("$wine" "$folder/velkor.exe" --version | tr -d '\r')
[ "$said" = "velkor $version" ] || fail "the installed velkor.exe says '$said'"
"$wine" reg query 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment' /v Path |
  grep -qi 'Program Files\\velkor' || fail "velkor.exe is not on PATH"

listing=$(unzip -Z1 "$zip")
for file in velkor-gui.exe velkor.exe; do
  echo "$listing" | grep -qx "velkor-$version/$file" || fail "$zip lacks velkor-$version/$file"
done

# The uninstaller runs from a copy of itself and returns at once: wait for it to finish.
"$wine" "$folder/uninstall.exe" /S
tries=0
while [ -e "$folder" ] || [ -e "$menu" ]; do
  tries=$((tries + 1))
  [ $tries -gt 300 ] && fail "left after the uninstall: $(ls -A "$folder" 2>/dev/null) $menu"
  sleep 0.2
done
"$wine" reg query 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment' /v Path |
  grep -qi 'Program Files\\velkor' && fail "velkor.exe is still on PATH"
echo "check_installer: $setup installs, runs and uninstalls cleanly"
