#!/usr/bin/env bash
# Installs the Debian packages the project needs and the machine lacks.
#   scripts/install-deps.sh build   what `make demo` and `make check` need
#   scripts/install-deps.sh test    everything `make test` runs (fuzzers, Windows build, Wine)
# Installs nothing when all is there; otherwise runs apt-get (through sudo
# when not root).
set -euo pipefail

build=(build-essential cmake ninja-build pkg-config binutils
       libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev)
test=(g++-multilib clang libclang-rt-14-dev
      g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64
      tshark)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${build[@]}" "${test[@]}") ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Non-interactive: wireshark-common (with tshark) would otherwise stop to ask
# whether users other than root may capture packets.
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${missing[@]}"
