#!/bin/sh
# Checks that every source file includes only headers of its own layer or of
# the layers below it:
#
#   foundation  <  usb/host  <  usb/sim  <  usb  <  net  <  relay, gui  <  app
#   foundation  <  hooks  <  usb
#   foundation  <  codec  <  net
#
# Layers side by side (usb/host, hooks and codec; relay and gui) do not
# include each other. The codec is the message, frame and layout code of
# net/ (the tlusbd_codec library): the wire format alone, on the foundation.
#
# Tests and benchmarks are held to the layer they test: a folder of tests/
# may reach the layers of its src/ namesake and below; tests/usb also the
# codec, as its end-to-end tests speak the wire protocol to the real server.
# tests/support is shared by all of them, so it reaches the foundation and
# the codec alone; a test that includes one of its headers reaches what that
# header reaches, followed through every test header it includes in turn.
# A helper of another test folder (the stand-in relay of tests/relay, say)
# also reaches the layer that folder tests.
#
# Library headers belong to the few files that wrap the library (see `lib`
# below), so that a layer cannot come to depend on the desktop toolkit, the
# TLS library or the datagram library through a stray include.
#
# Prints each include that breaks a rule and exits 1.
set -eu
cd "$(dirname "$0")/.."

files=$(find src tests bench -name '*.h' -o -name '*.cpp' | sort)
{
    printf 'F %s\n' $files
    printf '%s\n' $files | xargs grep -H '^#include [<"]' | sed 's/^/I /'
} | awk '
# The layer of a path under src/ (with or without the src/ prefix).
function srcLayer(path) {
    sub(/^src\//, "", path)
    if (path ~ /^foundation\//) return "foundation"
    if (path ~ /^hooks\//) return "hooks"
    if (path ~ /^usb\/host\//) return "usb/host"
    if (path ~ /^usb\/sim\//) return "usb/sim"
    if (path ~ /^usb\//) return "usb"
    if (path ~ /^net\/(frame_assembler|frame_codec|layout[a-z_]*|message)\.(h|cpp)$/) return "codec"
    if (path ~ /^net\//) return "net"
    if (path ~ /^relay\//) return "relay"
    if (path ~ /^gui\//) return "gui"
    if (path ~ /^app\//) return "app"
    return "unknown"
}
# What a file of tests/ or bench/ may reach: the name of its set in `may`.
function testFolder(file) {
    if (file ~ /^bench\//) return "bench"
    if (file ~ /^tests\/fuzz\//) return "tests/fuzz"
    split(file, part, "/")
    return "tests/" part[2]
}
function setOf(file) {
    return file ~ /^src\// ? srcLayer(file) : testFolder(file)
}
function dirOf(file) {
    sub(/\/[^\/]*$/, "", file)
    return file
}
# The file an include names, or "" when no file of the tree has that name:
# a name without a folder is beside the includer, others are under src/ or
# tests/ (both are include folders).
function resolve(includer, name) {
    if (name !~ /\//) return (dirOf(includer) "/" name) in exists ? dirOf(includer) "/" name : ""
    if (("src/" name) in exists) return "src/" name
    if (("tests/" name) in exists) return "tests/" name
    return ""
}
function allowedFor(file, prefixes,    n, i, p) {
    n = split(prefixes, p, " ")
    for (i = 1; i <= n; i++)
        if (index(file, p[i]) == 1) return 1
    return 0
}
BEGIN {
    may["foundation"] = " foundation "
    may["usb/host"] = " foundation usb/host "
    may["hooks"] = " foundation hooks "
    may["codec"] = " foundation codec "
    may["usb/sim"] = " foundation usb/host usb/sim "
    may["usb"] = " foundation usb/host hooks usb/sim usb "
    may["net"] = " foundation usb/host hooks codec usb/sim usb net "
    may["relay"] = may["net"] "relay "
    may["gui"] = may["net"] "gui "
    may["app"] = may["net"] "relay gui app "

    may["tests/support"] = may["codec"]
    may["tests/foundation"] = may["foundation"]
    may["tests/hooks"] = may["hooks"]
    may["tests/usb"] = may["usb"] "codec "
    may["tests/net"] = may["net"]
    may["tests/relay"] = may["relay"]
    may["tests/gui"] = may["gui"]
    # The fuzz targets each take one layer: the codec, the network server,
    # the relay. The benchmarks measure the real server, the relayed one
    # through the stand-in relay of tests/relay, which is made of the
    # relay layer itself.
    may["tests/fuzz"] = may["relay"]
    may["bench"] = may["relay"]

    # Library headers and the files (path prefixes) that may include them.
    lib["wx"] = "src/gui/ tests/gui/"
    # The floor of the TLS benchmarks serves a session of the library, so
    # that it does the cipher work of the server on the same records.
    lib["mbedtls"] = "src/net/tls_ src/relay/relay_crypto. tests/support/tls_client. bench/tls_floor."
    lib["enet"] = "src/relay/ tests/relay/"
    lib["dns_sd"] = "src/net/dnssd."
    # The codec compresses frames; its test and the test client build LZ4
    # blocks of their own, so that the server is not checked against itself.
    lib["lz4"] = "src/net/frame_codec. tests/net/frame_codec_test. tests/support/protocol_client."
    bad = 0
}
$1 == "F" { exists[$2] = 1; next }
{
    line = substr($0, 3)
    file = line
    sub(/:.*$/, "", file)
    name = line
    sub(/^[^:]*:#include /, "", name)
    if (name ~ /^</) {
        sub(/^</, "", name)
        sub(/>.*$/, "", name)
        if (name ~ /^wx\//) which = "wx"
        else if (name ~ /^(mbedtls|psa)\//) which = "mbedtls"
        else if (name ~ /^enet\//) which = "enet"
        else if (name ~ /^avahi/ || name == "dns_sd.h") which = "dns_sd"
        else if (name ~ /^lz4/) which = "lz4"
        else next
        if (!allowedFor(file, lib[which])) {
            printf "%s includes <%s> (only %s may)\n", file, name, lib[which]
            bad = 1
        }
        next
    }
    sub(/^"/, "", name)
    sub(/".*$/, "", name)
    target = resolve(file, name)
    if (target == "") {
        printf "%s includes %s, which is no file of src/ or tests/\n", file, name
        bad = 1
        next
    }
    count++
    from[count] = file
    named[count] = name
    to[count] = target
    if (target !~ /^src\//) {
        deps[file] = deps[file] " " target
    }
}
# What a file reaches: for a file of src/, its layer (its own includes are
# checked against that); for any other, the layers of the src/ files it
# includes and what the test headers it includes reach, and for a helper of
# the tests of one layer (tests/usb/, tests/relay/, ...) that layer too.
function reach(file,    list, n, i, d, out, r, m, j) {
    if (file ~ /^src\//) return " " srcLayer(file) " "
    if (file in reached) return reached[file]
    if (file in visiting) return ""
    visiting[file] = 1
    out = " "
    if (file ~ /^tests\// && testFolder(file) != "tests/support" && testFolder(file) != "tests/fuzz") {
        out = testFolder(file)
        sub(/^tests\//, "", out)
        out = " " out " "
    }
    n = split(direct[file], list, " ")
    for (i = 1; i <= n; i++)
        if (index(out, " " list[i] " ") == 0) out = out list[i] " "
    n = split(deps[file], d, " ")
    for (i = 1; i <= n; i++) {
        m = split(reach(d[i]), r, " ")
        for (j = 1; j <= m; j++)
            if (index(out, " " r[j] " ") == 0) out = out r[j] " "
    }
    delete visiting[file]
    reached[file] = out
    return out
}
END {
    for (k = 1; k <= count; k++)
        if (to[k] ~ /^src\//) direct[from[k]] = direct[from[k]] " " srcLayer(to[k])
    for (k = 1; k <= count; k++) {
        set = setOf(from[k])
        if (!(set in may)) {
            printf "%s is in no layer this check knows\n", from[k]
            bad = 1
            continue
        }
        n = split(reach(to[k]), layers, " ")
        for (i = 1; i <= n; i++) {
            if (index(may[set], " " layers[i] " ") != 0) continue
            if (to[k] ~ /^src\//)
                printf "%s includes %s (%s may not include %s)\n", from[k], named[k], set, layers[i]
            else
                printf "%s includes %s, which reaches %s (%s may not)\n", from[k], named[k], layers[i], set
            bad = 1
        }
    }
    exit bad
}
'
