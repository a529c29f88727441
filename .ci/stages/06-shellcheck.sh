#!/usr/bin/env bash
# Every shell script of the repository (by name or by its #! line) passes the
# ShellCheck linter, the files it sources followed.
set -euo pipefail
files() {
    if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
        git ls-files
    else
        find . -type f -not -path './.git/*' -not -path './build*' | sed 's|^\./||'
    fi
}
mapfile -t scripts < <(files | while read -r f; do
    case "${f}" in
        *.sh | *.bash) echo "${f}" ;;
        *) if [[ -f ${f} ]] && head -n 1 "${f}" | grep -qE '^#!.*\b(ba|da)?sh\b'; then echo "${f}"; fi ;;
    esac
done)
echo "06-shellcheck: ${#scripts[@]} scripts"
shellcheck --external-sources "${scripts[@]}"
