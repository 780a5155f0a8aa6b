#!/usr/bin/env bash
# Builds the two Debian packages from a build tree and checks what each
# holds: eventswitch the programs, their manual pages (the same text as in
# the source tree) and their bash completion; libeventfile-dev the library's
# headers, the library to link with, and its CMake and pkg-config files,
# under their own names in the multiarch directory. Only the programs need terminfo. A shared build puts
# libeventfile.so.1 in with the programs.
# Usage: check_package.sh CPACK BUILD_DIR SOURCE_DIR LIBRARY_TYPE
# (LIBRARY_TYPE: the events target's type, STATIC_LIBRARY or SHARED_LIBRARY)
set -euo pipefail
cpack=$1 build=$2 source=$3 type=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" ||
  { cat "$scratch/cpack.log"; exit 1; }
programs=("$scratch"/eventswitch_*.deb)
development=("$scratch"/libeventfile-dev_*.deb)
count=$(find "$scratch" -maxdepth 1 -name '*.deb' | wc -l)
[[ $count -eq 2 && -f ${programs[0]} && -f ${development[0]} ]] ||
  { echo "not the two packages eventswitch and libeventfile-dev: $(ls "$scratch")"; exit 1; }
lib=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
shared=$([[ $type == SHARED_LIBRARY ]] && echo 1 || echo 0)

failed=0
listing=
expect() {  # mode and path of one entry of the package listed last
  if ! grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \\.$2\$" <<<"$listing"; then
    echo "missing or wrong in $package: $1 $2"
    failed=1
  fi
}
refuse() {  # a pattern that no entry of the package may match
  if grep -Eq "$1" <<<"$listing"; then
    echo "$package must not hold $1:"; grep -E "$1" <<<"$listing"
    failed=1
  fi
}

package=eventswitch listing=$(dpkg-deb -c "${programs[0]}")
expect -rwxr-xr-x /usr/bin/eventswitch
expect -rwxr-xr-x /usr/bin/eventlist
expect -rw-r--r-- /usr/share/man/man1/eventswitch.1.gz
expect -rw-r--r-- /usr/share/man/man1/eventlist.1.gz
expect -rw-r--r-- /usr/share/bash-completion/completions/eventswitch
expect -rw-r--r-- /usr/share/bash-completion/completions/eventlist
refuse '/usr/include/|\.a$|\.pc$|/cmake/|libeventfile\.so$'
if ((shared)); then
  expect -rw-r--r-- "$lib/libeventfile.so.1.0.0"
  expect lrwxrwxrwx "$lib/libeventfile.so.1 -> libeventfile.so.1.0.0"
fi
for page in eventswitch.1 eventlist.1; do
  dpkg-deb --fsys-tarfile "${programs[0]}" | tar -xO "./usr/share/man/man1/$page.gz" | gzip -dc >"$scratch/$page"
  cmp -s "$scratch/$page" "$source/man/$page" || { echo "$page differs from the source"; failed=1; }
done
# What the programs need follows how they were linked: a fully static build
# needs nothing; otherwise the C library and terminfo, and the C++ runtime
# only where it was left shared (the sanitizer build) or the library is.
depends=$(dpkg-deb -f "${programs[0]}" Depends)
linked() { grep -q "^$1:BOOL=ON\$" "$build/CMakeCache.txt"; }
if linked EVENTSWITCH_STATIC; then
  [[ -z $depends ]] || { echo "a static build's eventswitch depends on: $depends"; failed=1; }
else
  [[ $depends == *libtinfo6* && $depends == *libc6* ]] ||
    { echo "eventswitch's Depends lacks libc6 or libtinfo6: $depends"; failed=1; }
  if linked EVENTSWITCH_STATIC_RUNTIME && ((!shared)) && [[ $depends == *libstdc++* || $depends == *libgcc* ]]; then
    echo "eventswitch's Depends holds the C++ runtime linked into the programs: $depends"
    failed=1
  fi
fi
programs_listing=$listing

package=libeventfile-dev listing=$(dpkg-deb -c "${development[0]}")
for header in events.hpp event_file.hpp record.hpp error.hpp; do
  expect -rw-r--r-- "/usr/include/events/$header"
done
expect -rw-r--r-- "$lib/cmake/events/eventsConfig.cmake"
expect -rw-r--r-- "$lib/cmake/events/eventsConfigVersion.cmake"
expect -rw-r--r-- "$lib/cmake/events/eventsTargets.cmake"
expect -rw-r--r-- "$lib/pkgconfig/eventfile.pc"
if ((shared)); then
  expect lrwxrwxrwx "$lib/libeventfile.so -> libeventfile.so.1"
  [[ $(dpkg-deb -f "${development[0]}" Depends) == *"eventswitch (= "* ]] ||
    { echo "libeventfile-dev does not depend on the eventswitch holding its library"; failed=1; }
else
  expect -rw-r--r-- "$lib/libeventfile.a"
fi
refuse '/usr/bin/|/usr/share/man/|/bash-completion/|libplatform|libevents\.|\./usr/lib/[^/]+$'
[[ $(dpkg-deb -f "${development[0]}" Depends) != *tinfo* ]] ||
  { echo "libeventfile-dev depends on terminfo"; failed=1; }
[[ $(dpkg-deb -f "${development[0]}" Section) == libdevel ]] || { echo "libeventfile-dev not in libdevel"; failed=1; }

if ((failed)); then
  printf '%s\n\n%s\n' "$programs_listing" "$listing"
  exit 1
fi
echo "eventswitch holds the programs and their pages, libeventfile-dev the library's development files"
