#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, then configures, builds and
# runs a project of its own that finds the event file library there with
# find_package(events) and links events::events.
# Usage: build_consumer.sh CMAKE BUILD_DIR CONSUMER_SOURCE_DIR [CMAKE_OPTION...]
# (the options, such as the compiler and its flags, go to the consumer's configure)
set -euo pipefail
cmake=$1 build=$2 consumer=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; exit 1; }
for file in bin/eventswitch bin/eventlist share/man/man1/eventswitch.1.gz share/man/man1/eventlist.1.gz \
  include/events/events.hpp include/events/record.hpp; do
  [[ -f $prefix/$file ]] || { echo "not installed: $file"; exit 1; }
done

"$cmake" -S "$consumer" -B "$scratch/build" -G Ninja "$@" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$scratch/configure.log" ||
  { cat "$scratch/configure.log"; exit 1; }
"$cmake" --build "$scratch/build" >"$scratch/build.log" || { cat "$scratch/build.log"; exit 1; }
output=$("$scratch/build/consumer")
expected="consumer|HELLO|HELLO"
[[ $output == "$expected" ]] || { echo "consumer printed '$output', expected '$expected'"; exit 1; }
echo "a project of its own built and ran against the installed library"
