#!/usr/bin/env bash
# Runs the serial layer's and the module's tests on a real UART driver: the
# 8250 of a small Linux guest under QEMU, whose second serial port is a unix
# socket with the simulated PLC (uart_plc_end) on the host's end.
#
#   tests/uart/run-guest.sh [--skip-if-unable] BUILD_DIR
#
# Gets what it needs from Debian's packages: qemu-system-x86 and
# busybox-static (installed, through sudo when not root) and the cloud
# kernel's vmlinuz (downloaded, never installed; kept in BUILD_DIR/uart/cache).
# The guest's initramfs holds busybox, the test program, the module and their
# libraries. The guest's console is printed here; its status comes back
# through QEMU's isa-debug-exit device.
#
# Exit status 0 when every test passed; 1 when a test failed, the guest did
# not finish within UART_TIMEOUT seconds (default 100), or the machine cannot
# run the guest. With --skip-if-unable a machine that cannot install QEMU,
# fetch the kernel or boot the guest gives one line saying why, and status 0.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skip_if_unable=0
if [ "${1:-}" = --skip-if-unable ]; then
  skip_if_unable=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--skip-if-unable] BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
work=$build/uart
cache=$work/cache
timeout_s=${UART_TIMEOUT:-100}

say() { echo "test-uart: $*"; }
fail() {
  say "$*" >&2
  exit 1
}
# The machine cannot run the guest: a skip under --skip-if-unable, else a failure.
unable() {
  if [ $skip_if_unable -eq 1 ]; then
    say "skipped: $*"
    exit 0
  fi
  fail "$*"
}

# shellcheck source=scripts/qemu-guest.sh
. "$here/../../scripts/qemu-guest.sh"

build_initramfs() {
  root=$work/root
  rm -rf "$root"
  mkdir -p "$root/bin"
  cp "$(command -v busybox)" "$root/bin/busybox"
  install -m 755 "$here/init.sh" "$root/init"
  # The module must sit where the test program loads it from: its path in this build.
  guest_copy_program "$root" "$guest_tests"
  guest_copy_program "$root" "$guest_exit"
  guest_copy_program "$root" "$module"
  ln -s "$guest_tests" "$root/bin/uart_guest_tests"
  ln -s "$guest_exit" "$root/bin/uart_guest_exit"
  (cd "$root" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) | gzip -1 >"$work/initramfs.gz"
}

[ "$(uname -m)" = x86_64 ] ||
  unable "the guest runs this build's x86-64 programs, and this machine is $(uname -m)"
files=$build/tests/uart/guest-files.sh
[ -f "$files" ] || fail "$files is missing: configure and build $build first (make test-uart does)"
# shellcheck source=/dev/null
. "$files"
for program in "$guest_tests" "$guest_exit" "$module" "$plc_end"; do
  [ -x "$program" ] || [ -f "$program" ] || fail "$program is missing: build the target uart_guest first"
done

mkdir -p "$work"
apt_log=$work/apt.log
: >"$apt_log"
guest_install_packages qemu-system-x86 busybox-static ||
  unable "qemu-system-x86 and busybox-static cannot be installed from the package registry (see $apt_log)"
kernel=$(guest_fetch_kernel "$cache") || true
[ -n "$kernel" ] ||
  unable "the kernel image ($guest_kernel_package) cannot be resolved or downloaded from the package registry (see $apt_log)"

build_initramfs

# A short folder of its own for the socket: unix socket paths are limited to
# 107 bytes, and a build folder may lie deeper than that.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tavro-uart.XXXXXX")
socket=$run_dir/line.sock
console=$work/console.log
plc_log=$work/plc-end.log
"$plc_end" "$socket" >"$plc_log" 2>&1 &
plc_pid=$!
stop_plc_end() {
  kill "$plc_pid" 2>/dev/null || true
  wait "$plc_pid" 2>/dev/null || true
  rm -rf "$run_dir"
}
trap stop_plc_end EXIT
for _ in $(seq 100); do
  grep -q '^listening on' "$plc_log" 2>/dev/null && break
  kill -0 "$plc_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^listening on' "$plc_log" || fail "the PLC end did not start: $(cat "$plc_log")"

say "booting $(basename "$kernel" .vmlinuz) under QEMU (tcg), at most ${timeout_s} s"
started=$(date +%s)
set +e
timeout "$timeout_s" qemu-system-x86_64 -accel tcg -smp 1 -m 256M -nodefaults -display none -no-reboot \
  -kernel "$kernel" -initrd "$work/initramfs.gz" -append "console=ttyS0 panic=-1 quiet loglevel=3" \
  -serial stdio -chardev socket,id=line,path="$socket" -serial chardev:line \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null 2>&1 | tr -d '\r' | tee "$console"
qemu_status=${PIPESTATUS[0]}
set -e
elapsed=$(($(date +%s) - started))
# The PLC end stops by itself once QEMU has closed the socket.
for _ in $(seq 20); do
  kill -0 "$plc_pid" 2>/dev/null || break
  sleep 0.1
done
stop_plc_end
trap - EXIT
sed -n 's/^PLC end: /test-uart: PLC end: /p' "$plc_log"

booted=0
grep -q '^tavro guest: up' "$console" && booted=1
# isa-debug-exit: QEMU exits with the guest's status * 2 + 1. QEMU's own
# errors are status 1 too, hence the guest's last line.
if [ "$qemu_status" -eq 1 ] && grep -q '^tavro guest: tests exited with status 0$' "$console"; then
  say "passed: every test in the guest passed (guest ran ${elapsed} s)"
  exit 0
fi
[ $booted -eq 1 ] || unable "the guest did not boot (QEMU status $qemu_status; console in $console)"
if [ "$qemu_status" -eq 124 ]; then
  fail "the guest did not finish within ${timeout_s} s (console in $console)"
elif [ $((qemu_status % 2)) -eq 1 ] && [ "$qemu_status" -gt 1 ]; then
  fail "tests failed in the guest: the test program exited with status $(((qemu_status - 1) / 2))" \
    "(guest ran ${elapsed} s)"
else
  fail "the guest ended without reporting a status (QEMU status $qemu_status; console in $console)"
fi
