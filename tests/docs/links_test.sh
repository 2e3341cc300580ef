#!/usr/bin/env bash
# Every relative link in README.md and docs/*.md leads somewhere: the file
# exists, and a heading anchor it names is one of that file's headings as
# GitHub makes anchors of them (lower case, punctuation dropped, spaces to
# '-', a repeated heading numbered -1, -2, ...). Links to web addresses are
# not followed. Argument: the source tree.
set -euo pipefail
export LC_ALL=C.UTF-8
root=${1:?usage: links_test.sh SOURCE_DIR}
cd "$root"

# The lines of a Markdown file outside fenced code blocks, code spans removed.
prose() {
  awk '/^ *```/ { fenced = !fenced; next } !fenced { print }' "$1" | sed 's/`[^`]*`//g'
}

# The anchors of a Markdown file's headings, one a line.
anchors() {
  awk '/^ *```/ { fenced = !fenced; next } !fenced && /^#+ / { print }' "$1" |
    sed -E 's/^#+ +//; s/ +#*$//' |
    sed -E 's/\[([^]]*)\]\([^)]*\)/\1/g' |
    sed -E 's/.*/\L&/; s/[^[:alnum:] _-]//g; s/ /-/g' |
    awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

failures=0
for page in README.md docs/*.md; do
  dir=$(dirname "$page")
  while IFS= read -r target; do
    case $target in
      http://* | https://* | mailto:*) continue ;;
    esac
    path=${target%%#*}
    anchor=
    [[ $target == *#* ]] && anchor=${target#*#}
    if [ -z "$path" ]; then
      file=$page
    else
      file=$dir/$path
    fi
    if [ ! -e "$file" ]; then
      echo "$page: link to $target: $file does not exist"
      failures=$((failures + 1))
      continue
    fi
    if [ -n "$anchor" ]; then
      if [[ $file != *.md ]] || ! anchors "$file" | grep -qxF -- "$anchor"; then
        echo "$page: link to $target: $file has no heading with the anchor #$anchor"
        failures=$((failures + 1))
      fi
    fi
  done < <(prose "$page" | grep -oE '\]\([^) ]+\)' | sed -E 's/^\]\(//; s/\)$//')
done

if [ "$failures" -gt 0 ]; then
  echo "$failures broken links"
  exit 1
fi
echo "every relative link of README.md and docs/*.md leads to an existing file and heading"
