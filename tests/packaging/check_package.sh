#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks what it holds: both
# programs, both manual pages (the same text as in the source tree), and the
# library with its header and CMake package file.
# Usage: check_package.sh CPACK BUILD_DIR SOURCE_DIR
set -euo pipefail
cpack=$1 build=$2 source=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" ||
  { cat "$scratch/cpack.log"; exit 1; }
packages=("$scratch"/eventswitch_*.deb)
[[ ${#packages[@]} -eq 1 && -f ${packages[0]} ]] || { echo "no single package in: $(ls "$scratch")"; exit 1; }
deb=${packages[0]}

listing=$(dpkg-deb -c "$deb")
failed=0
expect() {  # mode and path of one entry
  if ! grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \\.$2\$" <<<"$listing"; then
    echo "missing or wrong: $1 $2"
    failed=1
  fi
}
expect -rwxr-xr-x /usr/bin/eventswitch
expect -rwxr-xr-x /usr/bin/eventlist
expect -rw-r--r-- /usr/share/man/man1/eventswitch.1.gz
expect -rw-r--r-- /usr/share/man/man1/eventlist.1.gz
expect -rw-r--r-- /usr/include/events/events.hpp
expect -rw-r--r-- /usr/include/events/record.hpp
expect -rw-r--r-- /usr/lib/libevents.a
expect -rw-r--r-- /usr/lib/libplatform.a
expect -rw-r--r-- /usr/lib/cmake/events/eventsConfig.cmake

for page in eventswitch.1 eventlist.1; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/man/man1/$page.gz" | gzip -dc >"$scratch/$page"
  cmp -s "$scratch/$page" "$source/man/$page" || { echo "$page differs from the source"; failed=1; }
done

[[ $(dpkg-deb -f "$deb" Package) == eventswitch ]] || { echo "wrong package name"; failed=1; }
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libtinfo6* && $depends == *libc6* ]] || { echo "Depends lacks libc6 or libtinfo6: $depends"; failed=1; }

if ((failed)); then
  echo "$listing"
  exit 1
fi
echo "package $(basename "$deb") holds both programs, both manual pages and the library"
