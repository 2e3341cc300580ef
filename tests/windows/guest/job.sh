#!/bin/sh
# The 32-bit Wine tests in the guest, from its job disk. Their output is the
# guest's console, which tests/windows/run-win32.sh reads.
. /job/job.env
# The test program, its libraries and the Windows builds, at their paths on
# the host: the test program has those paths built in.
cp -a /job/files/. /
export HOME=/root
mkdir -p "$HOME"

note() { echo "tavro guest: $*"; }
seconds_since() { echo $(($(date +%s) - $1)); }

cd "$(mktemp -d)"
started=$(date +%s)
# COM2 is the guest's second 8250, whose other end is the simulator on the
# host; the third one has nothing on its other end.
TAVRO_WINE_RUN=i686 TAVRO_WINE_SIM_COM=COM2 TAVRO_WINE_UART=/dev/ttyS2 "$windows_tests" --gtest_filter="$gtest_filter" --gtest_color=no
note "windows_tests exited with status $? after $(seconds_since "$started") s"
reboot -f
