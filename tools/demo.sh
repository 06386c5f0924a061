#!/bin/sh
# Builds a sample mail area in the build tree and purges about half of it.
set -e
BUILD=${1:-build}
"$BUILD/varnolt"
