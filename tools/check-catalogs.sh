#!/usr/bin/env bash
# Checks the message catalogs: each compiles with its printf formats matching
# the English keys, every key is translated, and both catalogs hold the same
# keys (a text missing from one would show in English to that language only).
#
#   tools/check-catalogs.sh [RESOURCE_DIR]
set -euo pipefail
dir=${1:-$(cd "$(dirname "$0")/.." && pwd)/resources}
catalogs=("$dir/trovex_zh_CN.po" "$dir/trovex_zh_TW.po")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
for po in "${catalogs[@]}"; do
    name=$(basename "$po")
    if ! stats=$(LC_ALL=C msgfmt --check-format --statistics -o /dev/null "$po" 2>&1); then
        printf '%s\n' "$stats" >&2
        echo "$name: msgfmt failed" >&2
        status=1
        continue
    fi
    case $stats in
        *fuzzy* | *untranslated*) echo "$name: $stats" >&2; status=1 ;;
    esac
    # One msgid per line, escapes kept as written, so the sets compare exactly.
    # The message boxes' texts carry Windows line breaks on purpose: msgcat's
    # warning about "\r" is noise here.
    msgcat --no-wrap --no-location --sort-output "$po" 2>"$tmp/msgcat.err" |
        awk '/^msgid "/ { sub(/^msgid /, ""); id = $0; next }
             /^"/ && id != "" { id = id $0; next }
             /^msgstr/ && id != "" { print id; id = "" }' >"$tmp/$name.ids"
    grep -v "should not contain the '\\\\r' escape sequence" "$tmp/msgcat.err" >&2 || true
done
[ $status -eq 0 ] || exit $status

a=$tmp/$(basename "${catalogs[0]}").ids
b=$tmp/$(basename "${catalogs[1]}").ids
if ! diff -u "$a" "$b" >&2; then
    echo "the catalogs do not hold the same keys" >&2
    exit 1
fi
echo "catalogs ok: $(grep -vcx '""' "$a") keys each besides the header"
