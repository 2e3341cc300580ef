#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds two hosts against
# it, one with find_package(tavro) and one with pkg-config; each loads the
# installed module and asks for its description. The installed tavro tool
# finds the module beside itself.
# Arguments: build dir, source dir of the tiny host, C flags of this build.
set -euo pipefail
build=$1
host_src=$2
cflags=${3:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(dirname "$(find "$prefix" -name libtavro.so | head -1)")

for file in include/tavro/kov.h bin/tavro bin/tavro-sim share/tavro/wireshark/sucoma.lua; do
  test -e "$prefix/$file" || { echo "not installed: $file"; exit 1; }
done
test -e "$libdir/pkgconfig/tavro.pc" || { echo "not installed: tavro.pc"; exit 1; }
test -e "$libdir/cmake/tavro/tavroConfig.cmake" || { echo "not installed: tavroConfig.cmake"; exit 1; }
test -e "$libdir/cmake/tavro/tavroConfigVersion.cmake" || { echo "not installed: tavroConfigVersion.cmake"; exit 1; }

expect() {  # output of a host run, the module path it must name
  grep -q "^result 0$" <<<"$1" && grep -q "^description Klockner MOELLER, SUCOM-A$" <<<"$1" &&
    grep -q "^instance size 588$" <<<"$1" && grep -q "^module $2$" <<<"$1" &&
    grep -q "^\[8\] TAVRO> GetKovInfo() exited$" <<<"$1" || { echo "unexpected host output:"; echo "$1"; exit 1; }
}

echo "== find_package(tavro)"
cmake -S "$host_src" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-host" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
out=$("$work/cmake-host/installed_host")
echo "$out"
expect "$out" "$libdir/libtavro.so"

echo "== pkg-config --cflags --libs tavro"
export PKG_CONFIG_PATH=$libdir/pkgconfig
module=$(pkg-config --variable=module tavro)
# shellcheck disable=SC2046
cc $cflags -o "$work/pc-host" "$host_src/host.c" $(pkg-config --cflags --libs tavro)
out=$("$work/pc-host" "$module")
echo "$out"
test "$(realpath "$module")" = "$(realpath "$libdir/libtavro.so")" || { echo "module variable: $module"; exit 1; }
expect "$out" "$module"

echo "== installed tavro info"
"$prefix/bin/tavro" info | tee "$work/info.txt"
grep -q "^module: *$libdir/libtavro.so$" "$work/info.txt" || { echo "tavro did not load the installed module"; exit 1; }
echo "== the installed Wireshark dissector"
dissector=$prefix/share/tavro/wireshark/sucoma.lua
if command -v tshark >/dev/null; then
  env HOME="$work" tshark -G protocols -X "lua_script:$dissector" >"$work/protocols.txt" 2>"$work/tshark.log" || true
  grep -q $'\tsucoma$' "$work/protocols.txt" || { echo "tshark did not load $dissector:"; cat "$work/tshark.log"; exit 1; }
  echo "tshark loads $dissector"
else
  echo "not checked: tshark is not installed"
fi
echo "installed tree works"
