#!/bin/sh
# The 32-bit Wine run in the guest, from its job disk: the stand-in hosts on
# COM2 (the guest's second 8250 UART, whose other end is the simulator on the
# host), then the 32-bit Wine tests. Every result is a console line starting
# "tavro guest:", which tests/windows/run-win32.sh reads.
. /job/job.env
# The test program, its libraries and the Windows builds, at their paths on
# the host: the test program has those paths built in.
cp -a /job/files/. /
# Debian's wine32 without the wine package: the loader and the server by path.
PATH=/usr/lib/wine:$PATH
export HOME=/root WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$HOME"

note() { echo "tavro guest: $*"; }
# One check of the COM2 run: passed when the output holds the line.
check() {
  if grep -qxF "$2" "$3"; then
    note "check passed: $1"
  else
    note "check failed: $1 (no line '$2')"
    sed 's/^/tavro guest: standard error: /' /tmp/com2.err
  fi
}
seconds_since() { echo $(($(date +%s) - $1)); }

# palvex NAME PROGRAM [STEP...]: a session on COM2 that reads MW12, then
# the steps; its output goes to the console and, without the CRs (and the
# NULs Wine's console adds), into $out.
out=/tmp/com2.out
palvex() {
  local name=$1 program=$2
  shift 2
  wine "$program" -q -p COM2 coldstart read MW12 "$@" endkov 2>/tmp/com2.err | tr -d '\r\000' >"$out"
  sed "s/^/tavro guest: $name: /" "$out"
}

com2_run() {
  export WINEPREFIX=/tmp/com2-prefix WINEARCH=win32
  local started
  started=$(date +%s)
  if ! wine wineboot -i >/tmp/wineboot.log 2>&1; then
    note "check failed: a 32-bit Wine prefix for COM2 ($(tail -n 1 /tmp/wineboot.log))"
    return
  fi
  note "32-bit prefix made in $(seconds_since "$started") s"
  # A persistent server: each program then starts in a second, not in ten.
  wineserver -p
  mkdir -p /tmp/com2 && cd /tmp/com2
  started=$(date +%s)
  palvex palvex.exe "$win32_dir/palvex.exe" write MW12=0xBEEF
  check "palvex.exe reads MW12 on COM2" "SingleRead MW12 = 0; value $mw12 ($mw12_hex)" "$out"
  check "palvex.exe writes MW12 on COM2" "SingleWrite MW12=0xBEEF = 0" "$out"
  palvex palvex_loader.exe "$win32_dll_dir/palvex_loader.exe"
  check "palvex_loader.exe reads back the word written on COM2" "SingleRead MW12 = 0; value 48879 (0xBEEF)" "$out"
  note "COM2 run took $(seconds_since "$started") s"
  wineserver -k
  unset WINEPREFIX WINEARCH
}

com2_run
cd "$(mktemp -d)"
started=$(date +%s)
TAVRO_WINE_RUN=i686 TAVRO_WINE_UART=/dev/ttyS2 "$windows_tests" --gtest_filter="$gtest_filter" --gtest_color=no
note "windows_tests exited with status $? after $(seconds_since "$started") s"
reboot -f
