#!/bin/busybox sh
# /init of the test guest: mounts what the tests need, runs them on the
# second serial port and hands their status to the host. Its output is the
# guest's console (the first serial port).
/bin/busybox --install -s /bin
export PATH=/bin
# The root is the initramfs, in memory and writable; nothing is mounted over
# the folders that hold the programs (a build below /tmp, say).
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# run-guest.sh tells a guest that never came up from failed tests by this line.
echo "tavro guest: up, Linux $(uname -r); ttyS1: $(grep '^1:' /proc/tty/driver/serial)"

cd "$(mktemp -d)"
uart_guest_tests --in-guest --gtest_color=no
status=$?
echo "tavro guest: tests exited with status $status"
uart_guest_exit "$status"
