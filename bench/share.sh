#!/bin/sh
# The share benchmark, run by bench/run --share US: the purge (and SQLite,
# for orientation) on a simulated network share.
#
#   BUILD=... WORK=... TAG=... CUTOFF=... SEED=... sh bench/share.sh US N...
#
# bench/run has built $BUILD (with varnolt-sharefs, varnolt-probe and
# varnolt-lockholder) and made the areas $WORK/aN-$TAG.  This mounts
# varnolt-sharefs (a FUSE passthrough that adds US microseconds to every
# request, caches nothing and forwards byte-range locks) at $WORK/share
# over $WORK/share-back, then:
#
#   1. checks that record locks work through it: another process holds the
#      locks of MAILTOCO records 0..19 of a small area through the mount;
#      the backing lock file must show them held and the real varnolt,
#      purging everything through the mount, must print /LOCKED;
#   2. for each size N: purges every item dated on or before $CUTOFF from
#      a copy of aN-$TAG on the share (in-process, host calls and requests
#      counted); then once more from a fresh copy while a probe process
#      (varnolt-probe) takes MAILTOCO's update lock through the share,
#      gives it back and repeats; and SQLite deletes the same rows from a
#      database file on the share;
#   3. prints the requests the file system received per removed record, by
#      kind, the time per removed record, and the probe's longest wait.
#
# The mount is taken down at the end, also when a step fails.
# $VARNOLT_HOLD_MS (default 10), when set, is the purge's --hold-ms, and
# the hold of the target on the probe's wait.
set -e
US=$1
shift
SIZES="$*"
BENCH="$BUILD/bench/varnolt-bench"
FS="$BUILD/bench/varnolt-sharefs"
PROBE="$BUILD/bench/varnolt-probe"
HOLDER="$BUILD/bench/varnolt-lockholder"
cd "$WORK"
BACK=share-back
MNT=share
STATS="$WORK/share-stats"

if [ ! -x "$FS" ]; then
  echo "bench: $FS was not built: libfuse3 (libfuse3-dev) was not found" >&2
  exit 1
fi
if [ ! -c /dev/fuse ]; then
  echo "bench: there is no /dev/fuse: FUSE file systems cannot be mounted here" >&2
  exit 1
fi

FSPID=""
unmount() {
  if grep -q " $WORK/$MNT fuse" /proc/mounts 2> /dev/null; then
    fusermount3 -u "$MNT" 2> /dev/null || umount "$MNT" 2> /dev/null || true
  fi
  if [ -n "$FSPID" ]; then
    wait "$FSPID" 2> /dev/null || true
    FSPID=""
  fi
}
trap 'exec 3>&- 4>&- 2> /dev/null; unmount' EXIT
trap 'exit 1' INT TERM

unmount
rm -rf "$BACK" "$MNT" share-fifo
mkdir -p "$BACK" "$MNT"
"$FS" "$BACK" "$MNT" "$US" "$STATS" > share-fs.log 2>&1 &
FSPID=$!
k=0
until grep -q " $WORK/$MNT fuse" /proc/mounts; do
  k=$((k + 1))
  if [ $k -gt 50 ] || ! kill -0 "$FSPID" 2> /dev/null; then
    echo "bench: mounting varnolt-sharefs at $WORK/$MNT failed:" >&2
    cat share-fs.log >&2
    exit 1
  fi
  sleep 0.1
done
echo "bench: varnolt-sharefs mounted at $WORK/$MNT, $US us per request"

# The kinds of request varnolt-sharefs counts, in the order of its counters
# (varnolt-bench purge reports those of the purge's own time).
KINDS="getattr readdir open create read write flush release fsync lock flock unlink truncate other"

# Waits until FILE has a first line; prints it.
first_line() {
  k=0
  while [ ! -s "$1" ] && [ $k -lt 300 ]; do sleep 0.1; k=$((k + 1)); done
  head -n 1 "$1"
}

# The record-lock regions of records 0..n-1 of a table (see bench/compare).
lock_regions() {  # lockfile table n
  od -An -v -tu1 "$1" | awk -v want="$2" -v n="$3" '
    { for (k = 1; k <= NF; k++) b[c++] = $k }
    END {
      N = b[0] + 256 * b[1]; slot = -1
      for (i = 0; i < N && 4 + 18 * i + 13 <= c; i++) {
        name = ""
        for (j = 0; j < 13; j++) { ch = b[4 + 18 * i + j]; if (ch == 0) break; name = name sprintf("%c", ch) }
        if (toupper(name) == want) { slot = i; break }
      }
      if (slot < 0) exit
      S = 0; for (v = N; v > 0; v = int(v / 2)) S++
      for (r = 0; r < n; r++) printf "%d:1 ", 18 * N + 4 + r * 2 ^ S + slot
    }'
}

# 1. Record locks through the share.
rm -rf "$BACK/lk"
mkdir "$BACK/lk"
"$BUILD/mkarea" "$BACK/lk" --items 60 --seed "$SEED" > /dev/null
REGIONS=$(lock_regions "$BACK/lk/TALVERN.LOK" MAILTOCO 20)
mkfifo share-fifo
"$HOLDER" "$MNT/lk/TALVERN.LOK" $REGIONS < share-fifo > share-holder.txt &
HPID=$!
exec 3> share-fifo
held=$(first_line share-holder.txt)
seen=$("$HOLDER" -p "$BACK/lk/TALVERN.LOK" $REGIONS | tr ' ' '\n' | grep -c '^33$' || true)
"$BUILD/varnolt" 12/31/99 "$MNT/lk" > share-locked.txt || true
exec 3>&-
wait "$HPID" || true
rm -f share-fifo
locked=$(grep -c '/LOCKED$' share-locked.txt || true)
if [ "$held" = locked ] && [ "$seen" -eq 20 ] && [ "$locked" -gt 0 ]; then
  lockcheck="works"
else
  lockcheck="FAILED"
fi
echo "bench: record locks through the share: the holder said '$held'; $seen of 20 regions" \
  "held as seen on the backing file; the purge printed $locked /LOCKED lines: $lockcheck"
rm -rf "$BACK/lk"

# 2. The purge and SQLite per size.
for n in $SIZES; do
  area="a$n-$TAG"
  echo "bench: $n records on the share: purge in-process"
  rm -rf "$BACK/r"
  cp -r "$area" "$BACK/r"
  "$BENCH" purge "$MNT/r" "$CUTOFF" "$STATS" > "share-purge-$n.txt" || true
  rm -rf "$BACK/r"

  echo "bench: $n records on the share: purge in-process, with the probe writer"
  cp -r "$area" "$BACK/r"
  mkfifo share-fifo
  "$PROBE" "$MNT/r/TALVERN.LOK" MAILTOCO < share-fifo > "share-probe-$n.txt" &
  PPID_=$!
  exec 4> share-fifo
  ready=$(first_line "share-probe-$n.txt")
  [ "$ready" = ready ] || { echo "bench: the probe did not start: $ready" >&2; exit 1; }
  "$BENCH" purge "$MNT/r" "$CUTOFF" "$STATS" > "share-purge-probed-$n.txt" || true
  exec 4>&-
  wait "$PPID_" || true
  rm -f share-fifo
  rm -rf "$BACK/r"

  echo "bench: $n records on the share: SQLite"
  rm -f "$BACK/sqlite.db"
  "$BENCH" sqlite "$area" "$CUTOFF" "$MNT/sqlite.db" > "share-sqlite-$n.txt" || true
  rm -f "$BACK/sqlite.db"
done

get() { tr ' ' '\n' < "$1" | sed -n "s/^$2=//p" | head -n 1; }

echo
echo "Purge of every item dated on or before $CUTOFF on a simulated share ($US us per request,"
echo "no attribute, entry or negative caching, direct I/O, byte-range locks forwarded);"
echo "record locks through the share: $lockcheck."
echo "Per removed recipient record: requests the file system received, by kind, and time."
echo
{
  for n in $SIZES; do
    echo "$n $(get "share-purge-$n.txt" removed) $(get "share-purge-$n.txt" wall_s)" \
      "$(get "share-purge-$n.txt" calls) $(( $(get "share-purge-$n.txt" rc) + $(get "share-purge-probed-$n.txt" rc) ))" \
      "$(get "share-purge-probed-$n.txt" wall_s)" \
      "$(get "share-sqlite-$n.txt" wall_s)" \
      "$(get "share-probe-$n.txt" max_wait_us) $(get "share-probe-$n.txt" grants)" \
      "$(get "share-purge-$n.txt" fs_counts | tr ',' ' ')"
  done
} | awk -v kinds="$KINDS" -v us="$US" -v hold="${VARNOLT_HOLD_MS:-10}" '
BEGIN {
  nk = split(kinds, kn, " ")
  printf "%9s %8s %8s %8s %8s %8s %8s", "records", "removed", "wall s", "ms/item", "+probe", "requests", "calls"
  for (k = 1; k <= nk; k++) if (kn[k] != "fsync" && kn[k] != "flock" && kn[k] != "truncate") printf " %7s", kn[k]
  printf " %8s %8s %9s %7s\n", "sqlite s", "ratio", "probe ms", "grants"
}
{
  n=$1; rm=$2; if (rm < 1) rm = 1; w=$3; calls=$4; pwall=$6; sq=$7; pw=$8; pg=$9
  # the purge'\''s own requests during the purge run alone
  tot = 0
  for (k = 1; k <= nk; k++) { d[k] = $(9 + k); tot += d[k] }
  printf "%9s %8s %8.2f %8.2f %8.2f %8.1f %8.1f", n, $2, w, w * 1000 / rm, pwall * 1000 / rm, tot / rm, calls / rm
  for (k = 1; k <= nk; k++) if (kn[k] != "fsync" && kn[k] != "flock" && kn[k] != "truncate") printf " %7.1f", d[k] / rm
  printf " %8.2f %8.2f %9.2f %7s\n", sq, (sq > 0 ? w / sq : 0), pw / 1000, pg
  if ($5 != 0) bad = 1
  rows++; item[rows] = w * 1000 / rm; wait[rows] = pw / 1000
}
END {
  print ""
  print "Columns: ms/item = the purge alone; +probe = the same purge while the probe runs;"
  print "requests = all file-system requests of the purge (alone) per removed record, by kind"
  print "(getattr includes the look-ups of names; lock = byte-range lock and unlock requests);"
  print "calls = its host-layer calls; sqlite s = SQLite deleting the same rows from a database"
  print "on the share (one autocommit statement per row); ratio = purge wall / SQLite wall;"
  print "probe ms = the longest wait of another process for MAILTOCO'\''s update lock during the"
  print "purge (it takes the lock through the share, gives it back, pauses 1 ms, repeats),"
  print "grants = how often it got it."
  if (bad) print "WARNING: a purge ended with a nonzero exit code"
  print ""
  print "Targets:"
  for (i = 1; i <= rows; i++) {
    if (us + 0 == 200)
      printf "  time per removed record on the 200 us share <= 8 ms:  %.2f ms   %s\n", item[i], (item[i] <= 8 ? "met" : "NOT met")
    lim = hold + 2 * item[i]
    printf "  the probe'\''s longest wait <= %s ms + 2 x one removal (%.1f ms): %.2f ms   %s\n", hold, lim, wait[i], (wait[i] <= lim ? "met" : "NOT met")
  }
}'
