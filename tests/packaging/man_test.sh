#!/usr/bin/env bash
# The man pages against the programs they describe: each page renders with
# groff without a single warning; every option the program's --help lists
# (for tavro also each subcommand's --help) appears in its page; and every key
# the gateway's configuration accepts has its entry in tavro-gateway.toml(5),
# in the section of its table. The keys are the gateway's own: a configuration
# with an unknown key in every table makes it name the keys it knows.
# Arguments: the folder of the built programs, the folder of the made pages,
# the folder of the page sources.
set -euo pipefail
bin=$1
made=$2
sources=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

pages=(tavro.1 tavro-sim.1)
test -x "$bin/tavro-gateway" && pages+=(tavro-gateway.8 tavro-gateway.toml.5)

for page in "${pages[@]}"; do
  test -e "$made/$page" || { fail "$page was not made"; continue; }
  if ! groff -man -ww -z "$made/$page" >"$work/groff.log" 2>&1 || [ -s "$work/groff.log" ]; then
    fail "$page: groff warns:"; cat "$work/groff.log"
  fi
done

# The page as a reader sees it, on lines long enough that no option is broken.
text_of() { groff -man -Tascii -rLL=2000n -rHY=0 -P-cbou "$made/$1" 2>/dev/null; }

# The options of one --help text: the names in its "Options:" section.
options_of() {
  awk '/^Options:/ { inside = 1; next } /^[^ ]/ || /^$/ { inside = 0 } inside && /^  -/ { print $1 }' |
    tr ',' '\n' | sed -e 's/{.*//' -e 's/\[.*//' | grep '^-'
}

# Appears in the text as a word of its own: --sim is not found in --sim-set.
mentions() { grep -qE -- "(^|[^-[:alnum:]])$2([^-[:alnum:]]|\$)" <<<"$1"; }

check_options() {  # page, the program's help text, what the help belongs to
  local text option count=0
  text=$(text_of "$1")
  while read -r option; do
    count=$((count + 1))
    mentions "$text" "$option" || fail "$1 does not mention $option ($3 --help lists it)"
  done < <(options_of <<<"$2")
  [ "$count" -gt 2 ] || [ "$3" != "${3% *}" ] || fail "$3 --help listed only $count options: the parse is broken"
  echo "$1: the $count options of $3 --help"
}

help=$("$bin/tavro" --help)
check_options tavro.1 "$help" tavro
commands=$(awk '/^Subcommands:/ { inside = 1; next } /^$/ { inside = 0 } inside { print $1 }' <<<"$help")
[ -n "$commands" ] || fail "tavro --help lists no subcommands"
tavro_text=$(text_of tavro.1)
for command in $commands; do
  mentions "$tavro_text" "$command" || fail "tavro.1 does not mention the command $command"
  check_options tavro.1 "$("$bin/tavro" "$command" --help)" "tavro $command"
done
check_options tavro-sim.1 "$("$bin/tavro-sim" --help)" tavro-sim

if [ ! -x "$bin/tavro-gateway" ]; then
  echo "tavro-gateway is not built here: its pages are not checked"
else
  check_options tavro-gateway.8 "$("$bin/tavro-gateway" --help)" tavro-gateway

  cat >"$work/unknown.toml" <<'EOF'
zz_unknown = 1
[broker]
host = "localhost"
zz_unknown = 1
[broker.tls]
zz_unknown = 1
[gateway]
zz_unknown = 1
[modbus]
zz_unknown = 1
[http]
zz_unknown = 1
[http.tls]
zz_unknown = 1
[[line]]
zz_unknown = 1
  [[line.point]]
  zz_unknown = 1
EOF
  "$bin/tavro-gateway" --check "$work/unknown.toml" >/dev/null 2>"$work/unknown.log" || true
  # tavro-gateway: FILE:LINE:COLUMN: TABLE.zz_unknown: unknown key (known: a, b, c),
  # taken as "TABLE a b c", the top level as ".".
  sed -n 's/^.*: \([a-z_.]*\)zz_unknown: unknown key (known: \(.*\))$/\1 \2/p' "$work/unknown.log" |
    sed -e 's/^\([a-z_.]*\)\. /\1 /' -e 's/^ /. /' -e 's/,//g' >"$work/known"
  tables=$(wc -l <"$work/known")
  [ "$tables" -eq 9 ] || { fail "the gateway named the keys of $tables tables, not 9:"; cat "$work/unknown.log"; }

  source=$sources/tavro-gateway.toml.5.scd
  # The entries of a table's section: the lines "*key*" after "## [table]"
  # (or "## [[table]]") up to the next section.
  entries_of() {
    awk -v table="$1" '
      /^#/ { inside = ($0 == "## [" table "]" || $0 == "## [[" table "]]"); next }
      inside && /^\*[a-z_0-9]+\*$/ { gsub(/\*/, ""); print }' "$source"
  }
  sections=$(sed -n 's/^## \[*\([a-z_.]*\)\]*$/\1/p' "$source")
  keys=0
  while read -r table known; do
    entries=$(entries_of "$table")
    for key in $known; do
      keys=$((keys + 1))
      if [ "$table" = . ]; then
        grep -qx "$key" <<<"$sections" || fail "tavro-gateway.toml.5 has no section for the table [$key]"
      elif ! grep -qx "$key" <<<"$entries" && ! grep -qx "$table.$key" <<<"$sections"; then
        fail "tavro-gateway.toml.5 has no entry for $table.$key in its section [$table]"
      fi
    done
  done <"$work/known"
  echo "tavro-gateway.toml.5: the $keys keys of the $tables tables the gateway knows"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "the pages render without warnings and name every option and key"
