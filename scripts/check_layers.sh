#!/bin/sh
# Lists every include in src/ of a header from a layer the including file may
# not reach, and exits non-zero when there is one; prints nothing when the
# layers hold. The build refuses such an include too (each layer's library
# sees only the headers of its own and the lower layers); this finds them
# without a build, in every file, whichever platform it is built for.
#
# The layers, lowest first, and what each may include besides itself:
#   common    -
#   platform  common                          (src/platform, without the backends)
#   posix     common platform                 (src/platform/posix)
#   gtk       common platform posix           (src/platform/gtk)
#   win32     common platform                 (src/platform/win32)
#   port      common platform
#   owners    common platform port            (file_drop clipboard downloads shell_ops browser snap)
#   service   common platform port owners
#   main      common platform port owners service
# An include without a folder is of a file beside the includer.
set -eu
cd "$(dirname "$0")/../src"

find . \( -name '*.h' -o -name '*.cpp' \) -print | sort | xargs grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]*/' |
  awk '
    function layer(path) {
      sub(/^\.\//, "", path)
      if (path ~ /^platform\/posix\//) return "posix"
      if (path ~ /^platform\/gtk\//) return "gtk"
      if (path ~ /^platform\/win32\//) return "win32"
      split(path, part, "/")
      if (part[1] ~ /^(file_drop|clipboard|downloads|shell_ops|browser|snap)$/) return "owners"
      if (part[1] ~ /^(common|platform|port|service|main)$/) return part[1]
      return ""
    }
    BEGIN {
      reach["common"] = " common "
      reach["platform"] = " common platform "
      reach["posix"] = " common platform posix "
      reach["gtk"] = " common platform posix gtk "
      reach["win32"] = " common platform win32 "
      reach["port"] = " common platform port "
      reach["owners"] = " common platform port owners "
      reach["service"] = " common platform port owners service "
      reach["main"] = " common platform port owners service main "
      found = 0
    }
    {
      # ./folder/file.cpp:12:#include "folder/header.h"
      split($0, field, ":")
      file = field[1]
      line = field[2]
      included = $0
      sub(/^[^"<]*["<]/, "", included)
      sub(/[">].*$/, "", included)
      from = layer(file)
      to = layer(included)
      if (from == "" || to == "") next
      if (index(reach[from], " " to " ") == 0) {
        sub(/^\.\//, "", file)
        printf "src/%s:%s: %s includes %s (%s)\n", file, line, from, included, to
        found = 1
      }
    }
    END { exit found }
  '
