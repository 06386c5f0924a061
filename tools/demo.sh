#!/bin/sh
# Builds a sample mail area in the build tree and purges about half of it.
#
#   sh tools/demo.sh BUILD      (what "make demo" runs)
#
# The area is made fresh each time in BUILD/demo-area.  The purge is run
# from inside BUILD with the short relative path "demo-area", as an
# administrator would give a mapped directory: the table paths the engine
# works with must stay short.
set -e
BUILD=${1:-build}
cd "$BUILD"
for prog in mkarea varnolt; do
  if [ ! -x "./$prog" ]; then
    echo "demo: $BUILD/$prog is missing; build first (make build)" >&2
    exit 1
  fi
done

rm -rf demo-area
mkdir demo-area
./mkarea demo-area --seed 7 --items 2500

encl_before=$(ls demo-area | grep -c '\.E[0-9][0-9]$' || true)
echo
echo "demo: purging every item dated on or before 12/31/93 (about half):"
echo "demo:   ./varnolt 12/31/93 demo-area"
set +e
./varnolt 12/31/93 demo-area > demo-area.log
rc=$?
set -e

lines=$(grep -c ' To:' demo-area.log || true)
locked=$(grep -c '/LOCKED$' demo-area.log || true)
encl_after=$(ls demo-area | grep -c '\.E[0-9][0-9]$' || true)
head -n 12 demo-area.log
echo "     ..."
tail -n 3 demo-area.log
echo
echo "demo: exit code $rc; $lines recipient records reported ($locked locked);"
echo "demo: enclosure files $encl_before before, $encl_after after."
echo "demo: the whole report is in $BUILD/demo-area.log"
exit $rc
