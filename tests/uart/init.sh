#!/bin/busybox sh
# /init of the test guest: mounts what the tests need, runs them on the
# second serial port and hands their status to the host. Its output is the
# guest's console (the first serial port).
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

# run-guest.sh waits for this line to know that the guest came up.
echo "tavro guest: up, Linux $(uname -r); ttyS1: $(grep '^1:' /proc/tty/driver/serial)"

cd /tmp
uart_guest_tests --in-guest --gtest_color=no
status=$?
echo "tavro guest: tests exited with status $status"
uart_guest_exit "$status"
