#!/bin/sh
# Runs the example inside the sandbox: installs the sample configuration at
# the library's fixed paths, puts eth_mac on PATH, then runs the program.
#   run-example.sh EXAMPLE SAMPLE_DIR ETH_MAC_DIR
set -eu
example=$1 sample=$2 tools=$3
cp -R "$sample/etc/config/." /etc/config/
mkdir -p /tmp/sysinfo
cp "$sample/tmp/sysinfo/board_name" /tmp/sysinfo/board_name
PATH="$tools:$PATH" exec "$example"
