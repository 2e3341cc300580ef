#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds the small C host
# that docs/install.md shows against it, once with find_package(tavro) and once with
# pkg-config; each finds the installed module through TAVRO_MODULE_PATH, loads
# it and reads MW12 from the installed simulator. Then a C++ program on the
# host library, built both ways too, plans points and reads them from the
# installed simulator, naming no module: each loads the module of the tree it
# was built against, before and after the tree is moved. The installed tavro
# tool finds the module beside itself.
# Arguments: build dir, source dir of the tiny host, C flags of this build,
# source dir of the library program.
set -euo pipefail
build=$1
host_src=$2
cflags=${3:-}
library_src=${4:-$(dirname "$host_src")/installed_library_host}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(dirname "$(find "$prefix" -name libtavro.so | head -1)")

for file in include/tavro/kov.h include/tavro/host.hpp bin/tavro bin/tavro-sim share/tavro/wireshark/sucoma.lua \
            bin/tavro-gateway share/tavro/gateway.example.toml lib/systemd/system/tavro-gateway.service; do
  test -e "$prefix/$file" || { echo "not installed: $file"; exit 1; }
done
test -e "$libdir/pkgconfig/tavro.pc" || { echo "not installed: tavro.pc"; exit 1; }
test -e "$libdir/pkgconfig/tavro-host.pc" || { echo "not installed: tavro-host.pc"; exit 1; }
test -e "$libdir/libtavro-host.a" || { echo "not installed: libtavro-host.a"; exit 1; }
test -e "$libdir/cmake/tavro/tavroConfig.cmake" || { echo "not installed: tavroConfig.cmake"; exit 1; }
test -e "$libdir/cmake/tavro/tavroConfigVersion.cmake" || { echo "not installed: tavroConfigVersion.cmake"; exit 1; }

# The host program docs/install.md shows is this test's host, byte for byte.
page=$host_src/../../../docs/install.md
test -e "$page" || { echo "missing: $page, which shows the host program"; exit 1; }
awk -v first="$(head -1 "$host_src/host.c")" '
  /^```/ { if (inside) exit; if (getline line > 0 && line == first) { inside = 1; print line } ; next }
  inside { print }' "$page" >"$work/page-host.c"
diff -u "$host_src/host.c" "$work/page-host.c" >"$work/page.diff" ||
  { echo "docs/install.md's host program differs from $host_src/host.c:"; cat "$work/page.diff"; exit 1; }

# The PLCs: the installed simulator on pseudo-terminals; the C host reads
# MW12 of one, the library programs read the other.
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
start_plc() {  # link name, then the simulator's arguments
  local link=$work/$1
  shift
  "$prefix/bin/tavro-sim" --link "$link" "$@" >"$link.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do test -e "$link" && break; sleep 0.1; done
  test -e "$link" || { echo "the installed simulator did not start:"; cat "$link.log"; exit 1; }
}
start_plc plc-c --model ps306 --set MW12=0x1234
start_plc plc --model ps306 --set MW10=0x1234 --set MW11=0xFFFE --set M12.3=1

# The host reads the model from TAVRO01.INT in its current folder; the driver
# takes a port name of at most 11 characters, here the pseudo-terminal under /dev.
mkdir "$work/run"
echo "#01 = 6" >"$work/run/TAVRO01.INT"
port=$(readlink "$work/plc-c")
port=${port#/dev/}
run_host() { (cd "$work/run" && "$1" "$port"); }

# The installed gateway finds the installed module and takes the example configuration.
"$prefix/bin/tavro-gateway" --check "$prefix/share/tavro/gateway.example.toml" ||
  { echo "the example configuration does not pass --check"; exit 1; }
grep -qx "ExecStart=$prefix/bin/tavro-gateway /run/tavro-gateway/config/gateway.toml" \
  "$prefix/lib/systemd/system/tavro-gateway.service" ||
  { echo "unexpected unit:"; cat "$prefix/lib/systemd/system/tavro-gateway.service"; exit 1; }

expect() {  # output of a host run, the module path it must name
  grep -q "^module $2$" <<<"$1" && grep -q "^description Klockner MOELLER, SUCOM-A$" <<<"$1" &&
    grep -q "^\[32\] TAVRO> KOV 1 is PS306 or PS316 plc$" <<<"$1" &&
    grep -q "^MW12 = 4660 (0x1234)$" <<<"$1" && grep -q "^result 0$" <<<"$1" ||
    { echo "unexpected host output:"; echo "$1"; exit 1; }
}

echo "== find_package(tavro)"
cmake -S "$host_src" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-host" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
out=$(run_host "$work/cmake-host/installed_host")
echo "$out"
expect "$out" "$libdir/libtavro.so"

echo "== pkg-config --cflags --libs tavro"
export PKG_CONFIG_PATH=$libdir/pkgconfig
module=$(pkg-config --variable=module tavro)
test "$(realpath "$module")" = "$(realpath "$libdir/libtavro.so")" || { echo "module variable: $module"; exit 1; }
# pkg-config quotes its output for the shell (the module path is a string
# in quotes): a Makefile's recipe or eval reads it.
eval "cc $cflags -o \"\$work/pc-host\" \"\$host_src/host.c\" $(pkg-config --cflags --libs tavro)"
out=$(run_host "$work/pc-host")
echo "$out"
expect "$out" "$module"

expect_library() {  # output of a library program run
  grep -q "^  block  MB10.0 x 5    M 0x4094-0x4098 MW10 MW11:int16 M12.3$" <<<"$1" &&
    grep -q "^MW10 = 4660$" <<<"$1" && grep -q "^MW11 = -2$" <<<"$1" && grep -q "^M12.3 = 1$" <<<"$1" ||
    { echo "unexpected library program output:"; echo "$1"; exit 1; }
}

# The library programs name no module: each must load the one of the tree it
# was built against, wherever that tree was installed or moved to.
expect_module() {  # output of a library program run, the tree's library folder
  local want
  want=$(realpath -m "$2/libtavro.so")
  grep -qx "module $want" <<<"$1" && grep -qx "TAVRO_MODULE_PATH $want" <<<"$1" ||
    { echo "the program did not take the module of $2:"; echo "$1"; exit 1; }
}

build_library_programs() {  # prefix of the tree, its library folder
  echo "== find_package(tavro): tavro::host, against $1"
  rm -rf "$work/cmake-library"
  cmake -S "$library_src" -B "$work/cmake-library" -G Ninja -DCMAKE_PREFIX_PATH="$1" \
    -DCMAKE_CXX_FLAGS="$cflags" >"$work/configure-library.log" || { cat "$work/configure-library.log"; exit 1; }
  cmake --build "$work/cmake-library" >"$work/build-library.log" || { cat "$work/build-library.log"; exit 1; }
  out=$("$work/cmake-library/installed_library_host" "$work/plc")
  echo "$out"
  expect_library "$out"
  expect_module "$out" "$2"

  # Plain, without eval: the Cflags carry no quoted string.
  echo "== pkg-config --cflags --libs tavro-host, against $1"
  c++ -std=c++17 $cflags -o "$work/pc-library" "$library_src/main.cpp" \
    $(PKG_CONFIG_PATH=$2/pkgconfig pkg-config --cflags --libs tavro-host)
  out=$("$work/pc-library" "$work/plc")
  echo "$out"
  expect_library "$out"
  expect_module "$out" "$2"
}
build_library_programs "$prefix" "$libdir"

# The installed library checks the one-thread rule too.
echo "== a line used from a second thread"
if "$work/pc-library" "$work/plc" thread >"$work/thread.out" 2>"$work/thread.err"; then
  echo "a second thread used the line unchecked:"; cat "$work/thread.out"; exit 1
fi
grep -q "used from a thread other than the one that opened it" "$work/thread.err" ||
  { echo "no thread message:"; cat "$work/thread.err"; exit 1; }
cat "$work/thread.err"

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
# A moved tree: programs built against it afterwards load its module.
moved=$work/moved
mv "$prefix" "$moved"
build_library_programs "$moved" "$moved${libdir#"$prefix"}"
mv "$moved" "$prefix"
echo "installed tree works"
