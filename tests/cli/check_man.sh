#!/bin/sh
# Renders manual pages as man would and fails on any warning:
#   check_man.sh PAGE...
# groff with every warning enabled, after tbl (which the pages' first line
# asks man for), then man -l itself where man-db is installed. Neither may
# print anything on standard error.
set -eu
[ "$#" -gt 0 ] || { echo "usage: check_man.sh PAGE..." >&2; exit 2; }
command -v groff >/dev/null || { echo "check_man: groff is not installed (groff-base)" >&2; exit 1; }
for page in "$@"; do
  [ -f "$page" ] || { echo "check_man: no page $page" >&2; exit 1; }
  err=$(LC_ALL=C.UTF-8 groff -ww -t -man -Tutf8 -z "$page" 2>&1) || { echo "$err" >&2; exit 1; }
  if [ -n "$err" ]; then
    echo "$page: groff warns:" >&2
    echo "$err" >&2
    exit 1
  fi
  if command -v man >/dev/null; then
    err=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null) ||
      { echo "$err" >&2; exit 1; }
    if [ -n "$err" ]; then
      echo "$page: man -l warns:" >&2
      echo "$err" >&2
      exit 1
    fi
  fi
  echo "$page renders without warnings"
done
