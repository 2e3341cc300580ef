#!/usr/bin/env bash
# Installs the Debian packages the project needs and the machine lacks.
#   scripts/install-deps.sh build   what `make demo`, `make check` and `make package` need
#                                   (scdoc and groff for the man pages, file for CPack's DEB
#                                   generator)
#   scripts/install-deps.sh test    everything `make test` runs (fuzzers, Windows build, Wine,
#                                   the MQTT broker, openssl, promtool and Chromium for the gateway
#                                   tests, ser2net for the device-server tests, the Modbus clients
#                                   mbpoll and pymodbus and libmodbus for its bench, QEMU and
#                                   what the guests of the UART and 32-bit Wine tests are made with,
#                                   lintian and man-db for the test of the Debian packages);
#                                   where this machine runs 32-bit x86 code (scripts/win32-probe.sh),
#                                   also Wine's 32-bit loader wine32:i386
# Installs nothing when all is there; otherwise runs apt-get (through sudo
# when not root).
set -euo pipefail

build=(build-essential cmake ninja-build pkg-config binutils
       libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev
       libmosquitto-dev libtomlplusplus-dev libcpp-httplib-dev libssl-dev
       scdoc groff-base file)
test=(g++-multilib clang clang-format libclang-rt-14-dev
      g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64
      tshark mosquitto mosquitto-clients openssl prometheus chromium ser2net
      mbpoll python3-pymodbus python3-serial-asyncio libmodbus-dev
      qemu-system-x86 busybox-static zstd e2fsprogs
      lintian man-db)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${build[@]}" "${test[@]}") ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Non-interactive: wireshark-common (with tshark) would otherwise stop to ask
# whether users other than root may capture packets.
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi

# The 32-bit Wine run needs the i386 architecture and wine32; it is of use
# only where the kernel runs 32-bit code. Installing it brings the amd64 Wine
# libraries to the same version.
if [ "${1:-build}" = test ] && ! installed wine32:i386; then
  if why=$("$(dirname "$0")/win32-probe.sh" code); then
    echo "installing: wine32:i386"
    dpkg --print-foreign-architectures | grep -qx i386 || "${sudo[@]}" dpkg --add-architecture i386
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq wine32:i386
  else
    echo "not installing wine32:i386: $why (make test-windows runs it in a QEMU guest)"
  fi
fi
