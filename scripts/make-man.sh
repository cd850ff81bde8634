#!/usr/bin/env bash
# Writes the man page of varnel-relay (roff) from the tool's own --help, --commands and --version, so
# that the page says what the tool says:
#
#   bash scripts/make-man.sh build/release/tools/relay/varnel-relay > docs/varnel-relay.1
#   bash scripts/make-man.sh --check build/release/tools/relay/varnel-relay docs/varnel-relay.1
#
# --check compares FILE with the page the tool gives now and fails, saying how to remake it, when they
# differ (a test runs it, so that the committed page cannot drift from --help). The page carries no
# date, so the same tool always gives the same page.
set -euo pipefail

check=""
if [ "${1:-}" = "--check" ]; then
  [ $# -eq 3 ] || { echo "usage: make-man.sh --check BINARY FILE" >&2; exit 2; }
  check="$3"
fi
[ $# -ge 1 ] || { echo "usage: make-man.sh [--check] BINARY [FILE]" >&2; exit 2; }
binary="${check:+$2}"
binary="${binary:-$1}"

# roff text: a reverse solidus as \e, every hyphen-minus as \- (so that options copy as typed), and a
# line that starts with a dot or an apostrophe behind \& (else it would be a request).
roff() {
  sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\([.']\)/\\\\\&\1/"
}

page() {
  local help commands version
  help="$("$binary" --help)"
  commands="$("$binary" --commands)"
  version="$("$binary" --version)"
  echo '.\" The man page of varnel-relay, made by scripts/make-man.sh from the tool'"'"'s --help; do not edit.'
  echo ".TH VARNEL\\-RELAY 1 \"\" \"${version//-/\\-}\" \"User Commands\""
  echo ".SH NAME"
  echo "varnel\\-relay \\- run JSON lines of commands and queries through the storage bridge, or send them"
  echo ".SH SYNOPSIS"
  echo ".nf"
  # The usage lines: the first after "Usage: ", the others indented to line up with it.
  printf '%s\n' "$help" | sed -n '1,/^$/p' | sed -e '/^$/d' -e 's/^Usage: //' -e 's/^ *//' | roff
  echo ".fi"
  echo ".SH DESCRIPTION"
  echo ".nf"
  # Every line after the usage; a line that is a heading alone ("Options:") starts a section.
  printf '%s\n' "$help" | sed -n '/^$/,$p' | sed '1d' | while IFS= read -r line; do
    if [[ "$line" =~ ^([A-Z][a-z]+( [a-z]+)*):$ ]]; then
      printf '.fi\n.SH %s\n.nf\n' "${BASH_REMATCH[1]^^}"
    else
      printf '%s\n' "$line" | roff
    fi
  done
  echo ".fi"
  echo ".SH COMMANDS AND QUERIES"
  echo "As \\fBvarnel\\-relay \\-\\-commands\\fR prints them, from the bridge's routing tables:"
  echo ".PP"
  echo ".nf"
  printf '%s\n' "$commands" | roff
  echo ".fi"
}

if [ -z "$check" ]; then
  page
  exit 0
fi
if ! diff -u "$check" <(page) >&2; then
  echo "make-man.sh: $check is not the page $binary gives; remake it with" >&2
  echo "  bash scripts/make-man.sh $binary > $check" >&2
  exit 1
fi
