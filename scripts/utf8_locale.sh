#!/bin/sh
# Prints the name of an installed UTF-8 locale (C.UTF-8 first), or nothing.
for name in C.UTF-8 C.utf8 en_US.UTF-8 en_US.utf8; do
  if [ "$(LC_ALL=$name locale charmap 2>/dev/null)" = UTF-8 ]; then
    echo "$name"
    exit 0
  fi
done
exit 1
