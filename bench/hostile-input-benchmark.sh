#!/usr/bin/env bash
# The update engine against hostile releases: compareVersions on a 12 MB tag
# (an answer under the 16 MiB cap), and the archive entry checks and
# unpackArchive on names nested as deep as each archive kind allows (a zip of
# three entries of 64 KiB each; a tar with one name of 1 MiB in an extended
# header, the largest its reader takes), and on 256 names of 4 KiB, the
# longest that are unpacked. Then releases of many links, each with a target
# of about 4 KB that ends in a chain of 39 links, all inside the new root
# (10,000 and 500,000 such links): tar xzf, unpackArchive, and the install's
# steps (finding the new root, checkWhatLands, installUpdate) side by side.
# Prints time and peak memory of each run, each in a process of its own.
# Needs python3 to write the link releases.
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

# A release whose new root holds Dorvel.exe, a chain c1 -> c2 -> ... -> c39 ->
# Dorvel.exe, and <count> links each pointing at "./" 2,000 times and then c1:
# harmless by every rule, and the most the system follows in one path.
make_links_release()  # make_links_release <count> <archive>
{
    python3 - "$1" "$2" <<'PY'
import io, sys, tarfile

count, path = int(sys.argv[1]), sys.argv[2]

with tarfile.open(path, "w:gz", compresslevel=6, format=tarfile.PAX_FORMAT) as tar:
    def add(name, kind, target="", data=b""):
        info = tarfile.TarInfo("Dorvel-links/" + name if name else "Dorvel-links")
        info.type, info.linkname, info.size, info.mtime = kind, target, len(data), 0
        info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
        tar.addfile(info, io.BytesIO(data) if data else None)

    add("", tarfile.DIRTYPE)
    add("Dorvel.exe", tarfile.REGTYPE, data=b"program")

    for i in range(1, 40):
        add("c%d" % i, tarfile.SYMTYPE, "c%d" % (i + 1) if i < 39 else "Dorvel.exe")

    target = "./" * 2000 + "c1"

    for i in range(count):
        add("link%07d" % i, tarfile.SYMTYPE, target)
PY
}

outcome()  # outcome <step> <name=value lines>: "ok", or the step's failure
{
    local error
    error=$(value error "$2" | sed "s/^$1: //")
    printf '%s\n' "${error:-ok}"
}

links()  # links <count> <title>
{
    local dir="$work/links" archive="$work/links/Dorvel-links-Windows.tar.gz"
    rm -rf "$dir"
    mkdir -p "$dir/by-tar" "$dir/install"
    make_links_release "$1" "$archive"
    echo program > "$dir/install/Dorvel.exe"
    local unpacked="$dir/install/.dorvel-update/unpacked"

    local by_tar unpacking landing="" lands_from="the engine's unpack"
    by_tar=$(run "tar xzf" measure tar -xzf "$archive" -C "$dir/by-tar")

    # A refusal is an outcome here, not a failure of the benchmark.
    unpacking=$("$bench" unpack "$archive" "$unpacked" || true)

    if [ "$(value ok "$unpacking")" != 1 ]; then
        # Then the install's steps are measured on what tar made of it.
        lands_from="what tar xzf made"
        rm -rf "$unpacked"
        mv "$dir/by-tar" "$unpacked"
    fi

    landing=$(timeout 300 "$bench" land "$unpacked" "$dir/install" || true)

    printf '\n%s (%s KiB .tar.gz)\n' "$2" "$(( $(stat -c %s "$archive") / 1024 ))"
    printf '  %-34s %8s ms, %8s KiB peak\n' "tar xzf" "$(value run_ms "$by_tar")" "$(value peak_kib "$by_tar")"
    printf '  %-34s %8s ms, %8s KiB peak (%s)\n' "unpackArchive" "$(value unpack_ms "$unpacking")" "$(value peak_kib "$unpacking")" \
        "$(outcome unpack "$unpacking")"

    if [ -z "$(value ok "$landing")" ]; then
        printf '  %-34s did not end within 300 s\n' "install, on $lands_from"
    else
        printf '  install, on %s:\n' "$lands_from"
        printf '    %-32s %8s ms\n' "finding the new root" "$(value find_ms "$landing")"
        printf '    %-32s %8s ms (%s)\n' "checkWhatLands" "$(value check_ms "$landing")" "$(value check "$landing")"
        printf '    %-32s %8s ms (%s)\n' "installUpdate, all its steps" "$(value install_ms "$landing")" \
            "$(outcome install "$landing")"
        printf '    %-32s %8s KiB\n' "peak memory" "$(value peak_kib "$landing")"
    fi

    rm -rf "$dir"
}

links 10000 "10,000 links with targets of 4 KB that end in a chain of 39 links"
links 500000 "500,000 such links"
echo
