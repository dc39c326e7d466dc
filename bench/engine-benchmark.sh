#!/usr/bin/env bash
# The update engine's download, verification and unpacking, measured beside
# curl, sha256sum and unzip on the same files served from 127.0.0.1.
#
#   bench/engine-benchmark.sh [build folder]     (default: ./build)
#
# Serves a 512 MiB asset and a zip of about 256 MiB in many files (and a 64 MiB
# asset, to show that memory doesn't grow with the download), then prints wall
# time, throughput and peak memory of both sides and their ratios. Everything
# is made in a temporary folder that is deleted at the end. Needs about 1.6 GB
# of free space there (TMPDIR), curl, sha256sum, zip and unzip.
set -euo pipefail

cd "$(dirname "$0")/.."
build="${1:-build}"

cmake --build "$build" --target engine_bench > /dev/null
bench="$(cd "$build" && pwd)/bench/engine_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/dorvel-bench.XXXXXX")"
server_pid=""

cleanup()
{
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2> /dev/null || true
        wait "$server_pid" 2> /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mib=$((1024 * 1024))
mkdir -p "$work/served" "$work/tree" "$work/ours" "$work/theirs"

echo "Making the files in $work ..."
head -c $((512 * mib)) /dev/urandom > "$work/served/asset-512.bin"
head -c $((64 * mib)) /dev/urandom > "$work/served/asset-64.bin"

# A zip of about 256 MiB: 2048 files of 128 KiB that don't compress and 512
# that do, in 32 folders, so that both sides also inflate.
for folder in $(seq 1 32); do
    mkdir -p "$work/tree/Dorvel/Plugins/p$folder"
    for file in $(seq 1 80); do
        target="$work/tree/Dorvel/Plugins/p$folder/f$file.dll"
        if [ $((file % 5)) -ne 0 ]; then
            head -c $((128 * 1024)) /dev/urandom > "$target"
        else
            head -c $((128 * 1024)) < <(yes "Dorvel plug-in $folder $file") > "$target"
        fi
    done
done
echo "program" > "$work/tree/Dorvel/Dorvel.exe"
(cd "$work/tree" && zip -q -r -1 "$work/served/Dorvel-bench-Windows.zip" Dorvel)
tar -czf "$work/served/Dorvel-bench-Windows.tar.gz" -C "$work/tree" Dorvel

# The server prints its address, then serves until its input ends.
coproc SERVER { "$bench" serve "$work/served"; }
server_pid=$SERVER_PID
read -r base_url <&"${SERVER[0]}"

value()  # value <name> <name=value lines>
{
    printf '%s\n' "$2" | sed -n "s/^$1=//p"
}

sha()
{
    sha256sum "$1" | cut -d' ' -f1
}

check()  # check <what> <lines>
{
    if [ "$(value ok "$2")" != "1" ]; then
        echo "$1 failed:" >&2
        printf '%s\n' "$2" >&2
        exit 1
    fi
}

ratio()
{
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}

throughput()  # throughput <bytes> <ms>
{
    awk -v bytes="$1" -v ms="$2" 'BEGIN { if (ms > 0) printf "%.0f MiB/s", bytes / 1048576 / (ms / 1000); else print "-" }'
}

row()  # row <label> <ours ms> <theirs ms> <bytes>
{
    printf '  %-26s %8s ms %-12s %8s ms %-12s %6s\n' "$1" "$2" "($(throughput "$4" "$2"))" "$3" "($(throughput "$4" "$3"))" "$(ratio "$2" "$3")"
}

header()
{
    printf '\n%s\n' "$1"
    printf '  %-26s %24s %24s %6s\n' "" "engine" "reference" "ratio"
}

fetch_both()  # fetch_both <name>: sets ours_* and theirs_*
{
    local name="$1" file="$work/served/$1"
    local size digest
    size=$(stat -c %s "$file")
    digest=$(sha "$file")
    sync

    local ours
    ours=$("$bench" fetch "$base_url/$name" "$size" "$digest" "$work/ours/$name")
    check "engine fetch of $name" "$ours"
    ours_download=$(value download_ms "$ours")
    ours_verify=$(value verify_ms "$ours")
    ours_peak=$(value peak_kib "$ours")

    local curl_run sha_run
    curl_run=$("$bench" measure curl -s -S -f -o "$work/theirs/$name" "$base_url/$name")
    check "curl of $name" "$curl_run"
    sha_run=$("$bench" measure sha256sum "$work/theirs/$name")
    check "sha256sum of $name" "$sha_run"
    theirs_download=$(value run_ms "$curl_run")
    theirs_verify=$(value run_ms "$sha_run")
    theirs_peak=$(( $(value peak_kib "$curl_run") > $(value peak_kib "$sha_run") ? $(value peak_kib "$curl_run") : $(value peak_kib "$sha_run") ))
    fetched_size=$size
}

echo "Serving from $base_url"

fetch_both asset-64.bin
peak_64=$ours_peak
rm -f "$work/ours/asset-64.bin" "$work/theirs/asset-64.bin"

fetch_both asset-512.bin
# A server that sends without end: what the download writes before it stops,
# against the size the release announced.
printf '\n%s\n' "endless body (bytes written before the download ends, against the size announced)"
for announced in 1000 $((64 * mib)); do
    endless=$("$bench" endless "$announced" "$work/ours/endless.zip")
    printf '  %-26s %12s bytes written in %6s ms, file left: %s (%s)\n' "announced $announced" \
        "$(value written "$endless")" "$(value download_ms "$endless")" "$(value file_left "$endless")" \
        "$(sed -n 's/^error=download: //p' <<< "$endless")"
done

header "512 MiB asset (download, then SHA-256 check)"
row "download" "$ours_download" "$theirs_download" "$fetched_size"
row "verification" "$ours_verify" "$theirs_verify" "$fetched_size"
row "together" "$((ours_download + ours_verify))" "$((theirs_download + theirs_verify))" "$fetched_size"
printf '  %-26s %8s KiB %21s KiB\n' "peak memory" "$ours_peak" "$theirs_peak"
printf '  %-26s %8s KiB at 64 MiB, %s KiB at 512 MiB\n' "engine peak, by size" "$peak_64" "$ours_peak"
rm -f "$work/ours/asset-512.bin" "$work/theirs/asset-512.bin"

zip_name=Dorvel-bench-Windows.zip
fetch_both "$zip_name"
fetch_peak=$ours_peak
unpack_ours=$("$bench" unpack "$work/ours/$zip_name" "$work/ours/unpacked")
check "engine unpack" "$unpack_ours"
unpack_theirs=$("$bench" measure unzip -q -o "$work/theirs/$zip_name" -d "$work/theirs/unpacked")
check "unzip" "$unpack_theirs"
diff -r "$work/ours/unpacked" "$work/theirs/unpacked" > /dev/null || { echo "the unpacked trees differ" >&2; exit 1; }

ours_unpack=$(value unpack_ms "$unpack_ours")
theirs_unpack=$(value run_ms "$unpack_theirs")
unpacked_bytes=$(du -sb "$work/ours/unpacked" | cut -f1)
files=$(find "$work/ours/unpacked" -type f | wc -l)

header "$(( fetched_size / mib )) MiB zip, $files files, $(( unpacked_bytes / mib )) MiB unpacked (curl + sha256sum + unzip)"
row "download" "$ours_download" "$theirs_download" "$fetched_size"
row "verification" "$ours_verify" "$theirs_verify" "$fetched_size"
row "unpacking" "$ours_unpack" "$theirs_unpack" "$unpacked_bytes"
row "all three" "$((ours_download + ours_verify + ours_unpack))" "$((theirs_download + theirs_verify + theirs_unpack))" "$fetched_size"
printf '  %-26s %8s KiB %21s KiB\n' "peak memory, fetch" "$fetch_peak" "$theirs_peak"
printf '  %-26s %8s KiB %21s KiB\n' "peak memory, unpacking" "$(value peak_kib "$unpack_ours")" "$(value peak_kib "$unpack_theirs")"
rm -rf "$work/ours" "$work/theirs"
mkdir -p "$work/ours" "$work/theirs"

# The same tree as a gzip-compressed tar: the engine reads every header
# before the system's tar unpacks it.
tar_name=Dorvel-bench-Windows.tar.gz
tar_file="$work/served/$tar_name"
tar_size=$(stat -c %s "$tar_file")
sync
unpack_ours=$("$bench" unpack "$tar_file" "$work/ours/unpacked")
check "engine unpack of the tar" "$unpack_ours"
mkdir -p "$work/theirs/unpacked"
unpack_theirs=$("$bench" measure tar -xzf "$tar_file" -C "$work/theirs/unpacked")
check "tar" "$unpack_theirs"
diff -r "$work/ours/unpacked" "$work/theirs/unpacked" > /dev/null || { echo "the unpacked tars differ" >&2; exit 1; }

header "$(( tar_size / mib )) MiB tar.gz of the same tree (tar -xzf)"
row "unpacking" "$(value unpack_ms "$unpack_ours")" "$(value run_ms "$unpack_theirs")" "$unpacked_bytes"
printf '  %-26s %8s KiB %21s KiB\n' "peak memory, unpacking" "$(value peak_kib "$unpack_ours")" "$(value peak_kib "$unpack_theirs")"
echo
