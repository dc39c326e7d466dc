#!/usr/bin/env bash
# The update engine against hostile releases: compareVersions on a 12 MB tag
# (an answer under the 16 MiB cap), and the archive entry checks and
# unpackArchive on names nested as deep as each archive kind allows (a zip of
# three entries of 64 KiB each; a tar with one name of 1 MiB in an extended
# header, the largest its reader takes), and on 256 names of 4 KiB, the
# longest that are unpacked. Prints time and peak memory of each run, each in
# a process of its own.
#
#   bench/hostile-input-benchmark.sh [build folder]     (default: ./build)
set -euo pipefail

cd "$(dirname "$0")/.."
build="${1:-build}"

cmake --build "$build" --target engine_bench > /dev/null
bench="$(cd "$build" && pwd)/bench/engine_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/dorvel-hostile.XXXXXX")"
trap 'rm -rf "$work"' EXIT

value()  # value <name> <name=value lines>
{
    printf '%s\n' "$2" | sed -n "s/^$1=//p"
}

run()  # run <what> <arguments...>: the lines, or the failure and an exit
{
    local what="$1" lines
    shift
    if ! lines=$("$bench" "$@"); then
        echo "$what failed:" >&2
        printf '%s\n' "$lines" >&2
        exit 1
    fi
    printf '%s\n' "$lines"
}

tag_bytes=12000000
versions=$(run "compareVersions" versions "$tag_bytes")
printf '\ncompareVersions, tag of %s bytes of "1."\n' "$tag_bytes"
printf '  %-34s %8s ms\n' "against 0.8.0" "$(value against_installed_ms "$versions")"
printf '  %-34s %8s ms\n' "against one differing at its end" "$(value against_last_part_ms "$versions")"
printf '  %-34s %8s KiB (%s KiB with the texts made)\n' "peak memory" "$(value peak_kib "$versions")" "$(value texts_kib "$versions")"

deep()  # deep <zip|tar> <name bytes> <count> <title>
{
    mkdir -p "$work/$1"
    local lines
    lines=$(run "deep $1" deep "$1" "$2" "$3" "$work/$1")
    rm -rf "$work/$1"
    printf '\n%s\n' "$4"
    printf '  %-34s %8s ms (%s)\n' "reading and checking the entries" "$(value read_and_check_ms "$lines")" "$(value check "$lines")"
    printf '  %-34s %8s ms (%s)\n' "unpackArchive" "$(value unpack_ms "$lines")" "$(value error "$lines" | sed 's/^unpack: //; s/^$/ok/')"
    printf '  %-34s %8s KiB (%s KiB with the archive made)\n' "peak memory" "$(value peak_kib "$lines")" "$(value made_kib "$lines")"
}

deep zip 65534 3 "zip of three entries with names of 64 KiB (32,762 folders deep)"
deep tar 1048560 1 "tar.gz with one extended-header name of 1 MiB (524,275 folders deep)"
deep zip 4096 256 "zip of 256 entries with names of 4 KiB (2,043 folders deep)"
deep tar 4096 256 "tar.gz of 256 entries with extended-header names of 4 KiB (2,043 folders deep)"
echo
