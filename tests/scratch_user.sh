#!/bin/sh
# Runs a test binary in a private user namespace (unshare -Ur). Keys count against a quota
# per user that every namespace of that user shares; a test that fills it must not starve
# other programs of the same user, so under root it runs as a random otherwise unused id.
set -e
if [ "$(id -u)" = 0 ]; then
  id=$((300000 + $(od -An -N2 -tu2 /dev/urandom)))
  exec setpriv --reuid="$id" --regid="$id" --clear-groups unshare -Ur "$@"
fi
exec unshare -Ur "$@"
