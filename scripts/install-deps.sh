#!/bin/sh
# Installs the Debian packages that the build and the tests need, and only
# those that are missing. Safe to run again: with everything present it does
# nothing and needs no network.
set -eu

PACKAGES="
cmake
ninja-build
g++
clang
libclang-rt-14-dev
make
pkg-config
libgtest-dev
libgmock-dev
libbenchmark-dev
libmbedtls-dev
libssl-dev
openssl
libenet-dev
liblz4-dev
libwxgtk3.2-dev
libavahi-compat-libdnssd-dev
nlohmann-json3-dev
avahi-daemon
avahi-utils
dbus-daemon
iproute2
xvfb
xauth
trayer
imagemagick
pkexec
"

missing=""
for pkg in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $pkg" ;;
    esac
done

[ -z "$missing" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
else
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# avahi-daemon (and dbus) are installed only for the tests, which run their
# own copies inside a private network namespace. Packages must not start
# the machine's own services: a policy-rc.d that refuses every start holds
# for the time of the install, unless the machine already has one.
policy=/usr/sbin/policy-rc.d
added_policy=""
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    added_policy=yes
fi
cleanup() { [ -z "$added_policy" ] || $SUDO rm -f "$policy"; }
trap cleanup EXIT

$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
