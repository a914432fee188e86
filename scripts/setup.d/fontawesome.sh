#!/usr/bin/env bash
# Fetches the Font Awesome 5 icon font (solid style) from npm into
# third_party_fetched/fontawesome, once, and writes the table of solid icon
# names to code points (solid-glyphs.tsv) from the package's solid.js.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest="$root/third_party_fetched/fontawesome"
font="$dest/fa-solid-900.ttf"
table="$dest/solid-glyphs.tsv"
if [ -s "$font" ] && [ -s "$table" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "@fortawesome/fontawesome-free@5" >/dev/null)
tarball=$(ls "$work"/fortawesome-fontawesome-free-5.*.tgz | head -n 1)
tar -xzf "$tarball" -C "$work" package/webfonts/fa-solid-900.ttf package/js/solid.js \
  package/LICENSE.txt package/package.json
mkdir -p "$dest"
# Entries of solid.js read: "name": [width, height, [aliases], "f04b", "path"]
grep -o '"[a-z0-9-]*": \[[0-9]*, [0-9]*, \[[^]]*\], "[0-9a-f]*"' "$work/package/js/solid.js" \
  | sed -E 's/^"([a-z0-9-]+)": \[[0-9]+, [0-9]+, \[[^]]*\], "([0-9a-f]+)"$/\1\t\2/' > "$work/solid-glyphs.tsv"
if ! grep -q $'^play\tf04b$' "$work/solid-glyphs.tsv"; then
  echo "fontawesome: could not read the icon table from solid.js" >&2
  exit 1
fi
cp "$work/package/webfonts/fa-solid-900.ttf" "$work/package/LICENSE.txt" "$work/package/package.json" "$dest/"
mv "$work/solid-glyphs.tsv" "$table"
