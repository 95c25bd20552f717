#!/usr/bin/env bash
# Formats the C++ sources with clang-format 19 and the repository's .clang-format.
#   bash scripts/format.sh          rewrite the files in place
#   bash scripts/format.sh --check  change nothing; list the files that differ and fail
# Only files git tracks are read, so build trees and generated code stay out.
set -euo pipefail
cd "$(dirname "$0")/.."

CF=clang-format-19
if ! command -v "$CF" >/dev/null; then
  echo "$CF not found: bash scripts/setup.sh installs it" >&2
  exit 2
fi
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
case "${1:-}" in
  "")
    "$CF" -i "${files[@]}"
    ;;
  --check)
    bad=()
    for f in "${files[@]}"; do
      "$CF" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
    done
    if [ "${#bad[@]}" -gt 0 ]; then
      echo "not formatted (run: bash scripts/format.sh):" >&2
      printf '   %s\n' "${bad[@]}" >&2
      exit 1
    fi
    echo "formatting: ${#files[@]} files as .clang-format says"
    ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac
