#!/bin/sh
# Checks that every file under src/ includes only headers of its own layer
# or of the layers below it:
#
#   foundation  <  usb/host, hooks  <  usb/sim  <  usb  <  net  <  relay, gui  <  app
#
# Layers side by side (usb/host and hooks, relay and gui) do not include
# each other. Prints each include that breaks the rule and exits 1.
set -eu
cd "$(dirname "$0")/.."

find src -name '*.h' -o -name '*.cpp' | sort | xargs grep -H '^#include "' | awk '
function layer(path) {
    if (path ~ /^(src\/)?foundation\//) return "foundation"
    if (path ~ /^(src\/)?hooks\//) return "hooks"
    if (path ~ /^(src\/)?usb\/host\//) return "usb/host"
    if (path ~ /^(src\/)?usb\/sim\//) return "usb/sim"
    if (path ~ /^(src\/)?usb\//) return "usb"
    if (path ~ /^(src\/)?net\//) return "net"
    if (path ~ /^(src\/)?relay\//) return "relay"
    if (path ~ /^(src\/)?gui\//) return "gui"
    if (path ~ /^(src\/)?app\//) return "app"
    return "unknown"
}
BEGIN {
    below["foundation"] = " foundation "
    below["usb/host"] = " foundation usb/host "
    below["hooks"] = " foundation hooks "
    below["usb/sim"] = " foundation usb/host usb/sim "
    below["usb"] = " foundation usb/host hooks usb/sim usb "
    below["net"] = " foundation usb/host hooks usb/sim usb net "
    below["relay"] = " foundation usb/host hooks usb/sim usb net relay "
    below["gui"] = " foundation usb/host hooks usb/sim usb net gui "
    below["app"] = " foundation usb/host hooks usb/sim usb net relay gui app "
    bad = 0
}
{
    split($0, part, ":")
    file = part[1]
    included = $0
    sub(/^[^"]*"/, "", included)
    sub(/".*$/, "", included)
    from = layer(file)
    to = layer(included)
    if (from == "unknown" || to == "unknown" || index(below[from], " " to " ") == 0) {
        printf "%s includes %s (%s may not include %s)\n", file, included, from, to
        bad = 1
    }
}
END { exit bad }
'
