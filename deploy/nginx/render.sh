#!/usr/bin/env bash
# Renders tellur-store.conf.in for one store.
# Usage: render.sh STORE RUN_DIR LISTEN [CERTIFICATE KEY] > tellur-store.conf
# Example: render.sh /srv/tellur-store /var/lib/tellur-nginx 127.0.0.1:8080 > tellur-store.conf
set -euo pipefail
if [ $# -ne 3 ] && [ $# -ne 5 ]; then
    echo "usage: $0 STORE RUN_DIR LISTEN [CERTIFICATE KEY]" >&2
    exit 2
fi
store=$(realpath "$1")
run_dir=$(realpath -m "$2")
listen=$3
tls=""
if [ $# -eq 5 ]; then
    tls="ssl_certificate $(realpath "$4"); ssl_certificate_key $(realpath "$5");"
fi
user=""
[ "$(id -u)" -eq 0 ] && user="user ${NGINX_USER:-www-data};"
mkdir -p "$run_dir"
template="$(dirname "$0")/tellur-store.conf.in"
escape() { printf '%s' "$1" | sed -e 's/[\/&|]/\\&/g'; }
sed -e "s|@USER_DIRECTIVE@|$(escape "$user")|" \
    -e "s|@RUN_DIR@|$(escape "$run_dir")|g" \
    -e "s|@LISTEN@|$(escape "$listen")|" \
    -e "s|@TLS@|$(escape "$tls")|" \
    -e "s|@STORE@|$(escape "$store")|" \
    "$template"
