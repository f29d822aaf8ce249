#!/usr/bin/env bash
# Signs Vaultrix builds for the self-update, and prints the public key a build must trust.
#
#   scripts/sign-update.sh KEY.pem FILE...     writes FILE.sig (the 64 raw Ed25519 signature
#                                              bytes) beside each FILE, checks it, and prints the
#                                              public key text
#   scripts/sign-update.sh --public-key KEY.pem
#                                              prints only the public key text, for
#                                              cmake -DVAULTRIX_UPDATE_PUBLIC_KEY=...
#
# KEY.pem is an Ed25519 private key in PEM form, made once with
#   openssl genpkey -algorithm ed25519 -out vaultrix-update-key.pem
# and kept off the build and update servers. Serve FILE.sig at the FILE's address + ".sig".
set -euo pipefail

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# Base64 of the 32 raw public key bytes: the last 32 bytes of the key's DER form.
public_key_text() {
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 -w0
  echo
}

check_key() {
  [[ -r "$1" ]] || { echo "Anahtar dosyasi okunamadi: $1" >&2; exit 1; }
  if ! openssl pkey -in "$1" -noout -text_pub 2>/dev/null | grep -q '^ED25519 Public-Key'; then
    echo "Ed25519 ozel anahtari degil: $1" >&2
    exit 1
  fi
}

[[ $# -ge 1 ]] || usage
if [[ "$1" == "--public-key" ]]; then
  [[ $# -eq 2 ]] || usage
  check_key "$2"
  public_key_text "$2"
  exit 0
fi
[[ $# -ge 2 ]] || usage
KEY=$1
shift
check_key "$KEY"

PUBLIC=$(mktemp)
trap 'rm -f "$PUBLIC"' EXIT
openssl pkey -in "$KEY" -pubout -out "$PUBLIC"
for FILE in "$@"; do
  [[ -f "$FILE" ]] || { echo "Dosya bulunamadi: $FILE" >&2; exit 1; }
  openssl pkeyutl -sign -rawin -inkey "$KEY" -in "$FILE" -out "$FILE.sig.tmp"
  openssl pkeyutl -verify -rawin -pubin -inkey "$PUBLIC" -in "$FILE" -sigfile "$FILE.sig.tmp" >/dev/null
  mv -f "$FILE.sig.tmp" "$FILE.sig"
  echo "Imzalandi: $FILE.sig"
done
echo "VAULTRIX_UPDATE_PUBLIC_KEY=$(public_key_text "$KEY")"
