#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets from sample mail areas built
# by mkarea (and purged once by varnolt, so that deleted records, the
# free-record chain and free index blocks occur), plus a few hand-made
# inputs.  Nothing of it is kept in the repository.
#
#   fuzz/seeds.sh BUILD OUT     (BUILD holds mkarea and varnolt)
#
# OUT/NAME/ receives the seeds of target fuzz_NAME.  The section format
# (a 32-bit little-endian length before each file) is the one the targets
# split their input with.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
OUT=$2
rm -rf "$OUT"
mkdir -p "$OUT"
for t in dictionary table fieldlist lockfile textblock datetext cmdline; do mkdir -p "$OUT/$t"; done

work=$(mktemp -d /tmp/vfs-XXXXXX)
trap 'rm -rf "$work"' EXIT

le32() {
  local n=$1
  printf "\\x$(printf %02x $((n & 255)))\\x$(printf %02x $(((n >> 8) & 255)))"
  printf "\\x$(printf %02x $(((n >> 16) & 255)))\\x$(printf %02x $(((n >> 24) & 255)))"
}
section() { le32 "$(wc -c < "$1")"; cat "$1"; }

# Sample areas: the usual one, one with another layout, and a purged copy.
mkdir "$work/a" "$work/b" "$work/c"
"$BUILD/mkarea" "$work/a" --seed 3 --items 12 > /dev/null
"$BUILD/mkarea" "$work/b" --seed 5 --items 8 --no-reuse --rec-base 3 --shuffle-offsets \
  --lock-entries 4 > /dev/null
"$BUILD/mkarea" "$work/c" --seed 9 --items 16 --lock-order shuffle > /dev/null
(cd "$work" && "$BUILD/varnolt" 12/31/93 c > /dev/null) || true

n=0
for area in a b c; do
  d="$work/$area"
  for t in MAILTOCO MAILENCL MAILNOTE; do
    n=$((n + 1))
    cp "$d/$t.D" "$OUT/dictionary/$area-$t"
    { section "$d/$t.D"; section "$d/$t"; section "$d/$t.I"; printf '\001\002\003ABCDEFGH\000\001'; } \
      > "$OUT/table/$area-$t"
    cp "$d/$t.TAL" "$OUT/fieldlist/$area-$t"
  done
  { section "$d/TALVERN.LOK"; printf '\000\000\002\007\000\000\000\004\016\020\022\024\000\001'; } \
    > "$OUT/lockfile/$area" 2>/dev/null || true
  # Text blocks as the application sees them: the stored MAILNOTE records
  # after their status byte (record 0 heads the free-record chain).
  blocks="$work/$area.blocks"
  : > "$blocks"
  for r in 1 2 3 4; do
    dd if="$d/MAILNOTE" bs=1 skip=$((512 * r + 1)) count=511 status=none >> "$blocks" || true
  done
  { section "$blocks"; printf '\005\000\000\000\001\012\000\000\000\002Some text\nand more'; } \
    > "$OUT/textblock/$area"
done

# Hand-made inputs.
printf '' > "$OUT/dictionary/empty"
printf '\002\000' > "$OUT/dictionary/version-only"
printf '' > "$OUT/fieldlist/empty"
printf '\000\000' > "$OUT/fieldlist/no-names"
printf 'ITEM_ID\000FILLER\000FILLER\000FILLER\000\000' > "$OUT/fieldlist/repeated"
printf 'ITEM_ID\000TO_USERID' > "$OUT/fieldlist/unended"
printf '1/5/88' > "$OUT/datetext/plain"
printf '010588\000\001\002\003\004\005\006\007\010' > "$OUT/datetext/digits"
printf '12/31/99\000\377\377\377\177\000\000\000\200' > "$OUT/datetext/limits"
printf '13/45/99' > "$OUT/datetext/overflow"
printf '1/1/90\000F:\\MAIL\000bob@sales@acme' > "$OUT/cmdline/address"
printf '1/1/90' > "$OUT/cmdline/date"
printf -- '--help' > "$OUT/cmdline/help"
printf '1/1/90\000/tmp/x/\000a@b@c\000more' > "$OUT/cmdline/slashes"
printf '1/1/90\000F:\000useridtoolong@wg@dom' > "$OUT/cmdline/long"
echo "seeds: $(find "$OUT" -type f | wc -l) files in $OUT"
