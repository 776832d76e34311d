#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the URI of the Debian mirror that this machine's apt uses for bookworm, from
# /etc/apt/sources.list and /etc/apt/sources.list.d/ (one-line and deb822 formats).
set -euo pipefail
suite=${1:-bookworm}
files=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -r "$f" ] && files+=("$f")
done
[ "${#files[@]}" -gt 0 ] || { echo "debian_mirror: no apt sources" >&2; exit 1; }
uri=""
for f in "${files[@]}"; do
  uri=$(awk -v suite="$suite" -v deb822=$([[ "$f" == *.sources ]] && echo 1 || echo 0) '
    # deb822 stanzas: Types, URIs and Suites fields, a blank line between stanzas.
    function flush() {
      if (!found && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && uris != "") {
        split(uris, u, " "); print u[1]; found = 1
      }
      types = ""; uris = ""; suites = ""
    }
    deb822 && /^[ \t]*$/ { flush(); next }
    deb822 && $1 == "Types:" { $1 = ""; types = $0 }
    deb822 && $1 == "URIs:" { $1 = ""; uris = $0 }
    deb822 && $1 == "Suites:" { $1 = ""; suites = $0 }
    deb822 { next }
    # One-line entries: deb [options] URI suite components...
    !found && $1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i + 1) == suite) { print $i; found = 1 }
    }
    END { if (deb822) flush() }
  ' "$f")
  [ -n "$uri" ] && break
done
[ -n "$uri" ] || { echo "debian_mirror: no mirror for $suite in ${files[*]}" >&2; exit 1; }
echo "$uri"
