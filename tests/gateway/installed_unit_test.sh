#!/usr/bin/env bash
# The installed gateway as its systemd unit runs it: installed under a prefix
# given at install time (as README's `cmake --install build --prefix ...`),
# the unit must name that prefix's program and configuration, pass
# `systemd-analyze verify` where systemd is there, and its ExecStartPre
# (--check of the configuration) must pass with the example configuration.
#
#   installed_unit_test.sh BUILD_DIR EXAMPLE_CONFIG
set -euo pipefail
build=$1
example=$2
prefix=$(mktemp -d /tmp/tavro-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/tavro-gateway.service
install -D -m 640 "$example" "$prefix/etc/tavro/gateway.toml"

fail() { echo "FAIL: $*" >&2; exit 1; }
grep -qx "ExecStart=$prefix/bin/tavro-gateway $prefix/etc/tavro/gateway.toml" "$unit" ||
  fail "ExecStart does not follow the prefix: $(grep '^ExecStart=' "$unit")"
check=$(sed -n 's/^ExecStartPre=//p' "$unit")
[ "$check" = "$prefix/bin/tavro-gateway --check $prefix/etc/tavro/gateway.toml" ] || fail "ExecStartPre: $check"
$check || fail "the unit's ExecStartPre fails"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
fi
echo "the unit follows $prefix"
