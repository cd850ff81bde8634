#!/usr/bin/env bash
# Writes the man page of varnel-relay (roff) from the tool's own --help all, --commands and --version,
# so that the page says what the tool says:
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
  help="$("$binary" --help all)"
  commands="$("$binary" --commands)"
  version="$("$binary" --version)"
  echo '.\" The man page of varnel-relay, made by scripts/make-man.sh from the tool'"'"'s --help; do not edit.'
  echo ".TH VARNEL\\-RELAY 1 \"\" \"${version//-/\\-}\" \"User Commands\""
  echo ".SH NAME"
  echo "varnel\\-relay \\- run JSON lines of commands and queries through the storage bridge, or send them"
  # The text keeps the lines of --help, which fit 80 columns: it is set from the left margin (.in 0),
  # so that the page fits 80 columns too.
  echo ".SH SYNOPSIS"
  echo ".nf"
  echo ".in 0"
  # The usage lines, less "Usage: " and the indent that lines them up with it; a continued one keeps
  # the rest of its indent.
  printf '%s\n' "$help" | sed -n '1,/^$/p' | sed -e '/^$/d' -e 's/^Usage: //' -e 's/^       //' | roff
  echo ".fi"
  echo ".SH DESCRIPTION"
  echo ".nf"
  echo ".in 0"
  # Every line after the usage; a line that is a heading alone ("Options:") starts a section.
  printf '%s\n' "$help" | sed -n '/^$/,$p' | sed '1d' | while IFS= read -r line; do
    if [[ "$line" =~ ^([A-Z][a-z]+( [a-z]+)*):$ ]]; then
      printf '.fi\n.SH %s\n.nf\n.in 0\n' "${BASH_REMATCH[1]^^}"
    else
      printf '%s\n' "$line" | roff
    fi
  done
  echo ".fi"
  echo ".SH COMMANDS AND QUERIES"
  echo "As \\fBvarnel\\-relay \\-\\-commands\\fR prints them, from the bridge's routing tables:"
  echo ".PP"
  echo ".nf"
  echo ".in 0"
  printf '%s\n' "$commands" | roff
  echo ".fi"
  echo ".SH SEE ALSO"
  echo "In the source tree: README.md (what the project is, a quick start); docs/relay.md (this tool, its"
  echo "lines in full); docs/sending.md (the audit store and the lifecycle of a command);"
  echo "docs/troubleshooting.md (each exit status and what to do); docs/deployment.md and"
  echo "deployment/README.md (the deployment's functions, its limits and its trail)."
  echo ".PP"
  echo "\\fBsqlite3\\fR(1), which reads the audit store; \\fBcurl\\fR(1)."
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
