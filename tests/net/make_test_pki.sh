#!/bin/sh
# Makes throw-away certificates for the TLS tests in the directory given:
#   ca.pem            a test CA that the client is told to trust
#   server.pem/.key   signed by it, for localhost and 127.0.0.1
#   wrong-host.pem/.key  signed by it, for another name only
#   other-ca.pem      a second CA that signed nothing the servers use
set -eu
dir=$1
cd "$dir"
curve="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

openssl req -x509 $curve -keyout ca.key -out ca.pem -days 2 -subj "/CN=Ambrel Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -x509 $curve -keyout other-ca.key -out other-ca.pem -days 2 -subj "/CN=Ambrel Other CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

issue() {
  name=$1; cn=$2; san=$3
  openssl req $curve -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$san" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
}
issue server localhost "DNS:localhost,IP:127.0.0.1"
issue wrong-host wrong.invalid "DNS:wrong.invalid"
