#!/usr/bin/env bash
# The 32-bit Wine run of the Windows tests (make test-windows): both 32-bit
# builds under Wine's 32-bit loader, where this machine runs 32-bit code
# (scripts/win32-probe.sh), else in a QEMU guest whose kernel does. Ends with
# one line saying where it ran and what came out:
#   32-bit Wine suite: in a QEMU guest, 24 passed, 0 failed, 1 skipped
# or, on a machine that can do neither,
#   32-bit Wine run skipped: <reason>
#
#   tests/windows/run-win32.sh BUILD_WINE WIN32_DIR WIN32_DLL_DIR GUEST_DIR
#
# BUILD_WINE holds windows_tests and tavro-sim (the project configured with
# TAVRO_WINE_TESTS=ON); WIN32_DIR and WIN32_DLL_DIR are the 32-bit builds in
# the PALVEX.EXE and PALVEX.DLL forms, the paths windows_tests was built
# with. GUEST_DIR is the guest's working folder; GUEST_DIR/cache keeps the
# kernel and the prepared root image (Debian's wine32:i386 and what it
# needs, unpacked, never installed here), so that a second run fetches
# nothing.
#
# In the guest the tests have two UARTs besides pseudo-terminals: COM2, an
# emulated 8250 whose other end is tavro-sim on this machine, on which
# palvex.exe reads and writes a word (TAVRO_WINE_SIM_COM), and a third one
# with nothing on its other end for the serial layer's data bits and parity
# (TAVRO_WINE_UART). WIN32_TEST_FILTER, a GoogleTest filter, narrows the
# tests, here or in the guest.
# Every boot is bounded: a guest that has not started its init within
# WIN32_GUEST_UP_TIMEOUT seconds (default 120) is booted once more, and the
# whole run may take WIN32_GUEST_TIMEOUT seconds (default 900).
#
# Exit status 0 when everything passed or the run was skipped, 1 otherwise.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 4 ]; then
  echo "usage: $0 BUILD_WINE WIN32_DIR WIN32_DLL_DIR GUEST_DIR" >&2
  exit 2
fi
build_wine=$(cd "$1" && pwd)
win32_dir=$(cd "$2" && pwd)
win32_dll_dir=$(cd "$3" && pwd)
mkdir -p "$4"
work=$(cd "$4" && pwd)
cache=$work/cache
windows_tests=$build_wine/tests/windows/windows_tests
simulator=$build_wine/bin/tavro-sim
up_timeout=${WIN32_GUEST_UP_TIMEOUT:-120}
run_timeout=${WIN32_GUEST_TIMEOUT:-900}
# The images are checked by the 64-bit run already.
filter=${WIN32_TEST_FILTER:--Builds/WindowsImage.*}
# The simulator on the guest's COM2, as TAVRO_WINE_SIM_COM promises it.
simulator_args=(--model ps32 --set MW12=0x1234)
# What the root image holds, besides Wine's packages, changes with this; a
# new value makes a new image.
image_recipe=1

say() { echo "test-windows: $*"; }
skipped() {
  echo "32-bit Wine run skipped: $*"
  exit 0
}
fail() {
  echo "32-bit Wine suite: $*"
  exit 1
}
seconds_since() { echo $(($(date +%s) - $1)); }

# How many tests ended with $2 (OK, FAILED, SKIPPED) in GoogleTest's output $1.
count() { grep -caE "^\[ *$2 *\] .* \([0-9]+ ms\)\$" "$1" || true; }
tally() { echo "$(count "$1" OK) passed, $(count "$1" FAILED) failed, $(count "$1" SKIPPED) skipped"; }
failures() { count "$1" FAILED; }

[ -x "$windows_tests" ] || fail "$windows_tests is missing (make test-windows builds it)"

host_run() {
  local log=$work/host.log status=0
  mkdir -p "$work"
  say "32-bit code runs here: the 32-bit Wine tests on this machine"
  TAVRO_WINE_RUN=i686 "$windows_tests" --gtest_filter="$filter" --gtest_color=no 2>&1 |
    tee "$log" || status=$?
  if [ "$status" -ne 0 ] || [ "$(failures "$log")" -ne 0 ]; then
    fail "on this machine, $(tally "$log") (windows_tests status $status)"
  fi
  echo "32-bit Wine suite: on this machine, $(tally "$log")"
}

if why_not_here=$("$here/../../scripts/win32-probe.sh"); then
  host_run
  exit 0
fi

# From here on: the guest.
apt_log=$work/apt.log
: >"$apt_log"
# shellcheck source=scripts/qemu-guest.sh
. "$here/../../scripts/qemu-guest.sh"
unable() { skipped "$why_not_here, and no QEMU guest: $*"; }

[ "$(uname -m)" = x86_64 ] || unable "the guest runs this build's x86-64 test program, and this machine is $(uname -m)"
[ -x "$simulator" ] || fail "$simulator is missing (make test-windows builds it)"

# The packages of wine32:i386 and all it needs, as a system without any
# package would install them: "name:arch=version" lines. Only the i386 ones
# and the zlib DLL that Wine copies at installation.
wine_closure() {
  local empty
  empty=$(mktemp)
  apt-get -s -o Dir::State::status="$empty" install --no-install-recommends wine32:i386 libz-mingw-w64 2>/dev/null |
    awk '$1 == "Inst" && ($2 ~ /:i386$/ || $2 == "libz-mingw-w64") {
           version = $3; gsub(/[()]/, "", version); print $2 "=" version }' | sort
  rm -f "$empty"
}

# Wine's postinst copies zlib1.dll into its DLL folders, marked as one of
# its own builtin DLLs: the marker sits at offset 64 of the DOS header.
install_zlib_dll() {
  local root=$1 mingw wine_arch dll out
  for mingw in i686 x86_64; do
    wine_arch=$mingw
    [ $mingw = i686 ] && wine_arch=i386
    dll=$root/usr/$mingw-w64-mingw32/lib/zlib1.dll
    out=$root/usr/lib/i386-linux-gnu/wine/$wine_arch-windows
    [ -f "$dll" ] || return 1
    mkdir -p "$out"
    {
      head -c 64 "$dll"
      printf 'Wine builtin DLL'
      head -c 16 /dev/zero
      tail -c +97 "$dll"
    } >"$out/zlib1.dll"
  done
}

# Makes the compressed root image $2 from the packages listed in $1.
build_image() {
  local packages=$1 image=$2
  local scratch=$work/image.tmp
  rm -rf "$scratch"
  mkdir -p "$scratch/debs" "$scratch/root"
  say "downloading $(wc -l <"$packages") packages of wine32:i386"
  local started
  started=$(date +%s)
  # shellcheck disable=SC2046
  (cd "$scratch/debs" && apt-get download -qq "${apt_download_options[@]}" $(cat "$packages") >>"$apt_log" 2>&1) || {
    say "the packages could not be downloaded (see $apt_log)"
    return 1
  }
  say "downloaded $(du -sm "$scratch/debs" | cut -f1) MB in $(seconds_since "$started") s; making the image"
  started=$(date +%s)
  local root=$scratch/root deb
  for deb in "$scratch"/debs/*.deb; do
    dpkg-deb -x "$deb" "$root"
  done
  rm -rf "$scratch/debs"
  install_zlib_dll "$root" || {
    say "libz-mingw-w64 holds no zlib1.dll"
    return 1
  }
  # Wine's own DLLs come with their debugging information: without it the
  # prefix is a third as large and made in half the time.
  find "$root/usr/lib/i386-linux-gnu/wine" -path '*-windows/*' -type f \
    -exec i686-w64-mingw32-strip --strip-debug {} + 2>>"$apt_log" || true
  rm -rf "$root/usr/share/doc" "$root/usr/share/man" "$root/usr/share/locale"
  mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/tmp" "$root/root" "$root/etc"
  cp "$(command -v busybox)" "$root/bin/busybox"
  install -m 755 "$here/guest/init.sh" "$root/init"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
  echo 'root:x:0:' >"$root/etc/group"
  local megabytes
  megabytes=$(($(du -sm "$root" | cut -f1) * 11 / 10 + 64))
  if ! mke2fs -q -t ext4 -L tavro-wine32 -d "$root" "$scratch/root.img" "${megabytes}M" >>"$apt_log" 2>&1 ||
    ! zstd -q -T0 -3 --rm "$scratch/root.img" -o "$image.part"; then
    say "the image could not be made (see $apt_log)"
    return 1
  fi
  mv "$image.part" "$image"
  rm -rf "$scratch"
  say "image made in $(seconds_since "$started") s ($(du -m "$image" | cut -f1) MB compressed)"
}

# Prints the path of the compressed root image, making it when the cache has
# none for the packages the lists name now.
root_image() {
  mkdir -p "$cache"
  local packages=$work/packages.txt key attempt image
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    { as_root dpkg --add-architecture i386 && as_root apt-get update -qq; } >>"$apt_log" 2>&1 || true
  fi
  for attempt in 1 2; do
    wine_closure >"$packages"
    if [ -s "$packages" ]; then
      key=$({
        cat "$packages" "$here/guest/init.sh"
        echo "$image_recipe"
      } | sha256sum | cut -c1-16)
      image=$cache/root-$key.img.zst
      if [ -s "$image" ] || build_image "$packages" "$image" >&2; then
        find "$cache" -name 'root-*.img.zst' ! -path "$image" -delete
        echo "$image"
        return 0
      fi
    fi
    # Lists older than the archive name versions it no longer has.
    if [ $attempt -eq 1 ]; then as_root apt-get update -qq >>"$apt_log" 2>&1 || true; fi
  done
  # No package lists to ask, or no packages to be had: an image made earlier
  # still serves.
  image=$(ls -t "$cache"/root-*.img.zst 2>/dev/null | head -n 1) || true
  if [ -n "$image" ]; then
    say "wine32:i386 cannot be resolved or fetched now (see $apt_log); the image made earlier serves" >&2
    echo "$image"
  fi
  return 0
}

# The job disk: the guest's job, the test program with its libraries and the
# two 32-bit builds, at their paths here.
build_job_disk() {
  local job=$work/job
  rm -rf "$job"
  mkdir -p "$job/files"
  install -m 755 "$here/guest/job.sh" "$job/job.sh"
  guest_copy_program "$job/files" "$windows_tests"
  local dir
  for dir in "$win32_dir" "$win32_dll_dir"; do
    mkdir -p "$job/files$dir"
    find "$dir" -maxdepth 1 -type f \( -name '*.exe' -o -name '*.dll' \) -exec cp {} "$job/files$dir/" \;
  done
  {
    echo "windows_tests='$windows_tests'"
    echo "win32_dir='$win32_dir'"
    echo "win32_dll_dir='$win32_dll_dir'"
    echo "gtest_filter='$filter'"
  } >"$job/job.env"
  local megabytes
  megabytes=$(($(du -sm "$job" | cut -f1) * 12 / 10 + 16))
  rm -f "$work/job.img"
  mke2fs -q -t ext4 -L tavro-job -d "$job" "$work/job.img" "${megabytes}M" >>"$apt_log" 2>&1
}

started_all=$(date +%s)
guest_install_packages qemu-system-x86 busybox-static zstd e2fsprogs ||
  unable "qemu-system-x86, busybox-static, zstd and e2fsprogs cannot be installed from the package registry (see $apt_log)"
kernel=$(guest_fetch_kernel "$cache") || true
[ -n "$kernel" ] ||
  unable "the kernel image ($guest_kernel_package) cannot be resolved or downloaded from the package registry (see $apt_log)"
compressed=$(root_image) || true
[ -n "$compressed" ] || unable "wine32:i386 and what it needs cannot be fetched from the package registry (see $apt_log)"
started=$(date +%s)
zstd -q -d -f "$compressed" -o "$work/root.img"
build_job_disk || fail "the job disk could not be made (see $apt_log)"
say "root image unpacked and job disk made in $(seconds_since "$started") s"

# The simulated PLC on the host's end of the guest's COM2.
sim_log=$work/tavro-sim.log
"$simulator" "${simulator_args[@]}" >"$work/tavro-sim.port" 2>"$sim_log" &
sim_pid=$!
stop_simulator() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap 'stop_simulator; rm -f "$work/root.img"' EXIT
for _ in $(seq 100); do
  [ -s "$work/tavro-sim.port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
com2=$(head -n 1 "$work/tavro-sim.port")
[ -n "$com2" ] || fail "tavro-sim did not start: $(cat "$sim_log")"

console=$work/console.log
# One boot of the guest; its console goes to $console and here. Returns 0
# when the guest's init ran, 1 when it had not started within $up_timeout s
# (QEMU is stopped then), 2 when QEMU ended before it started.
boot() {
  : >"$console"
  rm -f "$work/qemu.pid" "$work/qemu.status"
  (
    timeout "$run_timeout" qemu-system-x86_64 -accel tcg -cpu max,smap=off -smp 1 -m 2G \
      -nodefaults -display none -no-reboot -pidfile "$work/qemu.pid" \
      -kernel "$kernel" -append "console=ttyS0 root=/dev/nvme0n1 rw rootfstype=ext4 devtmpfs.mount=1 init=/init panic=-1 quiet loglevel=3" \
      -drive file="$work/root.img",if=none,id=root,format=raw,snapshot=on \
      -drive file="$work/job.img",if=none,id=job,format=raw,readonly=on \
      -device nvme,id=nvme0,serial=tavro \
      -device nvme-ns,drive=root,bus=nvme0,nsid=1 -device nvme-ns,drive=job,bus=nvme0,nsid=2 \
      -serial stdio -chardev serial,id=com2,path="$com2" -serial chardev:com2 -serial null </dev/null 2>&1
    echo $? >"$work/qemu.status"
  ) | stdbuf -oL tr -d '\r' | tee "$console" &
  local pipeline=$! waited=0 stalled=0
  while kill -0 "$pipeline" 2>/dev/null && ! grep -q '^tavro guest: up' "$console"; do
    # Before QEMU has written its pid it has not started the guest either.
    if [ $waited -ge "$up_timeout" ] && [ -s "$work/qemu.pid" ]; then
      stalled=1
      kill "$(cat "$work/qemu.pid")" 2>/dev/null || true
      break
    fi
    sleep 1
    waited=$((waited + 1))
  done
  wait "$pipeline" || true
  grep -q '^tavro guest: up' "$console" && return 0
  [ $stalled -eq 1 ] && return 1
  return 2
}

say "booting $(basename "$kernel" .vmlinuz) under QEMU (tcg, 1 CPU); the guest's COM2 is $com2"
started=$(date +%s)
rm -f "$work/console-first-boot.log"
booted=0
boot || booted=$?
if [ $booted -eq 1 ]; then
  say "the guest did not start its init within ${up_timeout} s; booting once more"
  cp "$console" "$work/console-first-boot.log"
  booted=0
  boot || booted=$?
fi
if [ $booted -eq 1 ]; then
  fail "in a QEMU guest, did not start: twice no init within ${up_timeout} s (console in $console)"
elif [ $booted -eq 2 ]; then
  qemu_status=$(cat "$work/qemu.status" 2>/dev/null || echo unknown)
  # QEMU's own error (status 1): this machine cannot run the guest. A guest
  # that ended by itself before its init did not run as it should.
  [ "$qemu_status" = 1 ] && unable "$(grep -m 1 'qemu-system' "$console" || tail -n 1 "$console")"
  fail "in a QEMU guest, did not start: QEMU ended with status $qemu_status before the guest's init ran (console in $console)"
fi
guest_seconds=$(seconds_since "$started")
stop_simulator
say "guest ran ${guest_seconds} s; all of the 32-bit run took $(seconds_since "$started_all") s"

if ! grep -q '^tavro guest: windows_tests exited with status' "$console"; then
  fail "in a QEMU guest, $(tally "$console"), the run did not finish within ${run_timeout} s (console in $console)"
fi
if ! grep -q '^tavro guest: windows_tests exited with status 0 ' "$console" || [ "$(failures "$console")" -ne 0 ]; then
  fail "in a QEMU guest, $(tally "$console") (console in $console)"
fi
echo "32-bit Wine suite: in a QEMU guest, $(tally "$console")"
