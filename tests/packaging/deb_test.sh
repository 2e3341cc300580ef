#!/usr/bin/env bash
# The Debian packages on this machine: made from the build tree with CPack,
# checked with lintian (no errors), installed with apt-get, used as
# installed (tavro --version, the man pages, the gateway's example
# configuration under /etc/tavro, its unit, the C host and a host library
# program built against the installed files with pkg-config, both reading
# the installed simulator), then removed (only the conffile is left) and
# purged (nothing is left). The machine is left as it was found, whatever
# fails: the trap purges the packages and whatever their installation
# brought along.
# Needs root, apt-get and dpkg; without them it is skipped (exit 77).
# Arguments: the build dir, the source dir of the project.
set -euo pipefail
build=$1
source=$2
skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
for tool in apt-get dpkg dpkg-deb cpack; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x "$build/bin/tavro-gateway" ] || skip "the gateway is not built here (libmosquitto or toml++ missing), so its package is not made"
names=(tavro tavro-gateway libtavro-host-dev)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv "not-installed"; }
for name in "${names[@]}"; do
  installed "$name" && skip "the package $name is on this machine already (its state is left alone)"
done
unit_state() {  # what systemd and deb-systemd-helper hold of the gateway's unit
  find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    -name 'tavro-gateway.service*' 2>/dev/null
}
[ -z "$(unit_state)" ] || skip "the unit tavro-gateway.service is enabled or masked here already: $(unit_state | tr '\n' ' ')"

# One run at a time on the machine, whichever build tree it comes from.
exec 9>/run/lock/tavro-deb-test.lock
flock -w 900 9 || skip "another run of this test held the lock for 15 minutes"

work=$(mktemp -d)
dpkg-query -W -f='${Package}\n' | sort >"$work/before"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  local present=()
  for name in "${names[@]}"; do installed "$name" && present+=("$name"); done
  [ ${#present[@]} -eq 0 ] || dpkg --purge "${present[@]}" >/dev/null 2>&1 || true
  # Scripts that failed to forget the unit's enablement: it was not there before.
  if [ -n "$(unit_state)" ] && command -v deb-systemd-helper >/dev/null; then
    DPKG_MAINTSCRIPT_PACKAGE=tavro-gateway deb-systemd-helper purge tavro-gateway.service >/dev/null 2>&1 || true
    DPKG_MAINTSCRIPT_PACKAGE=tavro-gateway deb-systemd-helper unmask tavro-gateway.service >/dev/null 2>&1 || true
  fi
  # What apt-get brought along for them goes as well.
  dpkg-query -W -f='${Package}\n' | sort >"$work/after"
  local brought
  brought=$(comm -13 "$work/before" "$work/after" | tr '\n' ' ')
  if [ -n "$brought" ]; then
    echo "purging what the installation brought along: $brought"
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $brought >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=()
for name in "${names[@]}"; do
  deb=$(ls "$work/packages/${name}_"*.deb 2>/dev/null || true)
  [ -n "$deb" ] || { cat "$work/cpack.log"; fail "no package $name"; }
  debs+=("$deb")
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

echo "== lintian"
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  ! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"
else
  echo "not checked: lintian is not installed"
fi

echo "== apt-get install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 \
  "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
for name in "${names[@]}"; do
  dpkg-query -L "$name" >"$work/$name.files"
done

echo "== as installed"
version=$(tavro --version)
[ "$version" = "tavro $(dpkg-query -W -f='${Version}' tavro | sed 's/-[^-]*$//')" ] || fail "tavro --version: $version"
echo "$version"
if command -v man >/dev/null; then
  for page in tavro tavro-sim 8:tavro-gateway 5:tavro-gateway.toml; do
    if [ "${page%%:*}" != "$page" ]; then where=$(man -w "${page%%:*}" "${page#*:}"); else where=$(man -w "$page"); fi
    case "$where" in /usr/share/man/man?/*.gz) echo "man -w $page: $where" ;; *) fail "man -w $page: $where" ;; esac
  done
else
  echo "not checked: man-db is not installed"
fi
conffiles=$(dpkg-query -W -f='${Conffiles}' tavro-gateway)
grep -q "^ /etc/tavro/gateway.toml " <<<"$conffiles" || fail "/etc/tavro/gateway.toml is no conffile: $conffiles"
tavro-gateway --check /etc/tavro/gateway.toml || fail "the installed configuration does not pass --check"
unit=$(grep '/systemd/system/tavro-gateway.service$' "$work/tavro-gateway.files")
grep -qx "ExecStart=/usr/bin/tavro-gateway /run/tavro-gateway/config/gateway.toml" "$unit" || fail "unit: $(cat "$unit")"
grep -qx "ExecStartPre=+/usr/libexec/tavro/tavro-gateway-copy-config /etc/tavro /run/tavro-gateway" "$unit" ||
  fail "the unit does not copy /etc/tavro: $(cat "$unit")"
test -L /etc/systemd/system/multi-user.target.wants/tavro-gateway.service || fail "the unit was not enabled"
echo "the unit is enabled"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  echo "systemd-analyze verify $unit: no complaints"
else
  echo "not checked: systemd-analyze is not installed"
fi
info=$(tavro info)
grep -q "^module: */usr/lib/.*libtavro.so$" <<<"$info" || fail "tavro info: $info"

echo "== hosts built against the installed files"
start_plc() {  # link name, then the simulator's arguments
  local link=$work/$1
  shift
  tavro-sim --link "$link" "$@" >"$link.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do test -e "$link" && break; sleep 0.1; done
  test -e "$link" || { cat "$link.log"; fail "the installed simulator did not start"; }
}
start_plc plc-c --model ps306 --set MW12=0x1234
start_plc plc --model ps306 --set MW10=0x1234 --set MW11=0xFFFE --set M12.3=1
mkdir "$work/run"
echo "#01 = 6" >"$work/run/TAVRO01.INT"
port=$(readlink "$work/plc-c")
host_src=$source/tests/cli/installed_host/host.c
eval "cc -o \"\$work/host\" \"\$host_src\" $(pkg-config --cflags --libs tavro)"
out=$(cd "$work/run" && "$work/host" "${port#/dev/}")
echo "$out"
grep -q "^MW12 = 4660 (0x1234)$" <<<"$out" && grep -q "^result 0$" <<<"$out" || fail "the C host"
c++ -std=c++17 -o "$work/library" "$source/tests/cli/installed_library_host/main.cpp" \
  $(pkg-config --cflags --libs tavro-host)
out=$("$work/library" "$work/plc")
echo "$out"
grep -q "^MW11 = -2$" <<<"$out" && grep -qx "module /usr/lib/.*libtavro.so" <<<"$out" || fail "the library program"

# Paths of the packages that must be gone: every file, and every folder no
# other package owns.
leftovers() {  # a conffile that may stay, or nothing
  local name path
  for name in "${names[@]}"; do
    while read -r path; do
      [ -e "$path" ] || [ -L "$path" ] || continue
      [ "$path" = "${1:-}" ] && continue
      if [ -d "$path" ] && [ ! -L "$path" ]; then
        [ -n "${1:-}" ] && [ "$path" = "$(dirname "$1")" ] && continue
        dpkg-query -S "$path" >/dev/null 2>&1 && continue
      fi
      echo "$path"
    done <"$work/$name.files"
  done
}

echo "== apt-get remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=600 "${names[@]}" >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt-get remove"; }
left=$(leftovers /etc/tavro/gateway.toml)
[ -z "$left" ] || fail "left after remove: $left"
test -e /etc/tavro/gateway.toml || fail "remove took the conffile"
[ "$(dpkg-query -W -f='${db:Status-Status}' tavro-gateway)" = config-files ] || fail "tavro-gateway is not in state config-files"
[ "$(readlink /etc/systemd/system/tavro-gateway.service)" = /dev/null ] || fail "the removed unit was not masked"
echo "after remove only the conffile /etc/tavro/gateway.toml is left"

echo "== dpkg --purge"
dpkg --purge "${names[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
left=$(leftovers)
[ -z "$left" ] || fail "left after purge: $left"
for path in /etc/tavro /etc/systemd/system/tavro-gateway.service \
            /etc/systemd/system/multi-user.target.wants/tavro-gateway.service; do
  ! test -e "$path" && ! test -L "$path" || fail "left after purge: $path"
done
! grep -rqs tavro-gateway /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked ||
  fail "deb-systemd-helper still remembers tavro-gateway"
for name in "${names[@]}"; do
  ! installed "$name" || fail "$name is still known to dpkg"
done
echo "after purge nothing is left"
