#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh), checks it with lintian, unpacks it into a
# scratch root and uses what a user gets from there: the program's --version and hardening, the
# manual page, and the completion scripts from their installed paths.
# Usage: tests/package/check_package.sh      (QUORVANE_PACKAGE_DIR: build tree, default build-package)
set -uo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

deb=$(scripts/package.sh) || { echo "FAIL: scripts/package.sh" >&2; exit 1; }
echo "package: $deb" >&2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x $deb" >&2; exit 1; }
cli=$root/usr/bin/quorvane-cli

# Exactly the program and its documentation.
expected_files=(
  ./usr/bin/quorvane-cli
  ./usr/share/bash-completion/completions/quorvane-cli
  ./usr/share/doc/quorvane-cli/README.md
  ./usr/share/doc/quorvane-cli/changelog.gz
  ./usr/share/doc/quorvane-cli/config.example.toml
  ./usr/share/doc/quorvane-cli/copyright
  ./usr/share/fish/vendor_completions.d/quorvane-cli.fish
  ./usr/share/man/man1/quorvane-cli.1.gz
  ./usr/share/zsh/vendor-completions/_quorvane-cli
)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[[ $files == "$(printf '%s\n' "${expected_files[@]}" | sort)" ]] || fail "package contents:"$'\n'"$files"

# The package's version is the program's; dependencies come from the binary plus the ICU
# library the program loads at run time.
version=$(dpkg-deb -f "$deb" Version)
[[ $("$cli" --version) == "quorvane-cli $version ("*")" ]] || fail "--version says '$("$cli" --version)', package $version"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libcurl4 libssl3 libdbus-1-3 libicu tzdata; do
    [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

# lintian: no tag at all, informational ones included.
lintian_out=$(lintian --info --display-info "$deb" 2>/dev/null)
echo "lintian: ${lintian_out:-no tags}" >&2
[[ -z $lintian_out ]] || fail "lintian tags:"$'\n'"$lintian_out"

# Hardening, as hardening-check and the ELF headers show it.
hardening=$(hardening-check "$cli" 2>&1)
echo "$hardening" >&2
for check in "Position Independent Executable: yes" "Stack protected: yes" "Fortify Source functions: yes" \
             "Read-only relocations: yes" "Immediate binding: yes"; do
    grep -qF "$check" <<<"$hardening" || fail "hardening-check: no '$check'"
done
grep -qF "Stack clash protection: yes" <<<"$hardening" || fail "hardening-check: no stack clash protection"
# -fcf-protection: our code begins its functions with endbr64. (The binary cannot carry the IBT/SHSTK
# note that hardening-check looks for: Debian 12's C start files, Scrt1.o, crti.o and crtn.o, lack
# it, so the linker drops it from every program - /usr/bin/ls included.)
unstripped=${QUORVANE_PACKAGE_DIR:-build-package}/cli/quorvane-cli
if [[ $(uname -m) == x86_64 ]]; then
    objdump -d --disassemble=main "$unstripped" | grep -A1 '<main>:' | grep -q endbr64 ||
        fail "main does not begin with endbr64 (no -fcf-protection)"
fi
readelf -lW "$cli" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -dW "$cli" | grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' || fail "no BIND_NOW"

# The manual page and the completion scripts from their installed paths.
tests/docs/man_page_test.sh "$root/usr/share/man/man1/quorvane-cli.1.gz" "$cli" || fail "installed manual page"
MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$root/usr/share/man/man1/quorvane-cli.1.gz" >/dev/null 2>"$root.man" &&
    [[ ! -s $root.man ]] || fail "man warns: $(cat "$root.man")"
rm -f "$root.man"
# Loaded the way bash-completion loads it, with the program on PATH.
PATH=$root/usr/bin:$PATH tests/docs/bash_completion_check.sh "$root/usr/share/bash-completion/completions/quorvane-cli" ||
    fail "installed bash completion"
got=$(timeout 30 zsh tests/docs/zsh_complete.zsh "$root/usr/share/zsh/vendor-completions" "quorvane-cli --broker " | paste -sd ' ')
[[ $got == "dxtrade ibkr" ]] || fail "installed zsh completion offers [$got] for --broker"
got=$(fish -c "source '$root/usr/share/fish/vendor_completions.d/quorvane-cli.fish'; complete -C 'quorvane-cli --broker '" |
      cut -f1 | paste -sd ' ')
[[ $got == "dxtrade ibkr" ]] || fail "installed fish completion offers [$got] for --broker"

echo "package check: $((SECONDS - started)) s" >&2
if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "package: all checks passed ($deb)"
