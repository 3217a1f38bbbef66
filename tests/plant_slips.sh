#!/bin/bash
# Plants, one at a time, the one-line slips listed below in the checks that keep a run from
# losing data (a check dropped, a comparison cut short, an error taken for success), rebuilds
# with AddressSanitizer and runs the Linux suite against each. A slip that no test catches is
# a hole in the suite: the script prints which survived and exits non-zero if any did.
#
# It works on copies of the sources (the files git knows, as they are now in the worktree,
# edits included), each in a lane with a build directory of its own, so a slip never lands in
# the sources; lanes try their share of the slips side by side.
#
#   tests/plant_slips.sh [NUMBER...]   the slips of those numbers only; all of them without
#   SLIPS_DIR=...                      where the lanes go (build/slips/lane-N)
#   SLIPS_PARALLEL=N                   lanes at once (1); each takes the jobs below
#   SLIPS_TESTS=REGEX                  only the CTest tests that match (all Linux ones)
#   SLIPS_SKIP=REGEX                   and not those that match
#   SLIPS_LONG=REGEX                   the tests that take minutes, run only once the others
#                                      passed (the fault drivers and the memory limits)
#   SLIPS_JOBS=N SLIPS_TEST_JOBS=N     build jobs (4) and tests run at once (6), a lane
#   SLIPS_CHECK_ONLY=1                 only checks that every slip still fits its line
#   SLIPS_TRUST_SUITE=1                skips the run with no slip, which finds the tests that
#                                      fail without one (they are left out of the rest)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=${SLIPS_DIR:-$root/build/slips}
jobs=${SLIPS_JOBS:-4}
test_jobs=${SLIPS_TEST_JOBS:-6}
tests=${SLIPS_TESTS:-}

# Each slip: the file; the line as it is (leading and trailing blanks aside), which must occur
# exactly once, or exactly once after the first line that holds the text given after " @ ";
# the line that replaces it. A blank line ends a slip.
slips() {
    cat <<'EOF'
base/recorded_file.cpp
if (!StillAsRecorded(record, status)) {
if (false) {

base/recorded_file.cpp
return StillAsRecorded(record, status) ? 0 : FILE_CHANGED_ERROR;
return 0;

base/recorded_file.cpp
if (count == 0) return WhyItEndedAt(fd, offset + done);
if (count == 0) break;

base/recorded_file.cpp
if (error == 0) error = CheckStillAsRecorded(fd, record);
if (false) error = CheckStillAsRecorded(fd, record);

base/recorded_file.cpp
const uint64_t end = std::min(length, record.size);
const uint64_t end = std::min(length, record.size) - (record.size > 1 ? 1 : 0);

base/scan_state.cpp
return SameFileAndContentTimes(record, status) && status.changedNs == record.changedNs;
return SameFileAndContentTimes(record, status);

base/scan_state.cpp
status.size == record.size && status.modifiedNs == record.modifiedNs;
status.size == record.size;

base/compare_contents.cpp
return std::memcmp(a.bytes.get(), bytes.get(), length) == 0;
return std::memcmp(a.bytes.get(), bytes.get(), length - 1) == 0;

base/compare_contents.cpp
return std::memcmp(a.bytes.get(), bytes.get(), length) == 0;
return std::memcmp(a.bytes.get() + 1, bytes.get() + 1, length - 1) == 0;

base/compare_contents.cpp
const int error = CheckStillAsRecorded(file.fd, *file.record);
const int error = 0;

base/compare_contents.cpp
for (uint64_t offset = 0; offset < size && !classes.empty(); offset += READ_CHUNK_SIZE) {
for (uint64_t offset = 0; offset + READ_CHUNK_SIZE < size && !classes.empty(); offset += READ_CHUNK_SIZE) {

base/compare_contents.cpp
std::memcmp(bytes[head].get(), bytes[m].get(), length) == 0) {
std::memcmp(bytes[head].get(), bytes[m].get(), length - 1) == 0) {

base/compare_contents.cpp
for (const RangeLabels& range : found) alike = alike && range.label[j] == range.label[i];
for (const RangeLabels& range : found) alike = alike && range.error[j] == 0;

base/compare_contents.cpp
if (error != 0 || count != 0) {
if (error != 0) {

base/compare_contents.cpp
auto& into = found.front() == 0 ? same : rest;
auto& into = same;

base/compare_contents.cpp
if (readable[i]) sorted.push_back(hashed[i]);
sorted.push_back(hashed[i]);

removal/remove_duplicate.cpp
if (!status.directory || status.device != walked.device || status.inode != walked.inode) {
if (!status.directory) {

removal/remove_duplicate.cpp
if (!SameFileAndContentTimes(file, status)) {
if (false) {

removal/remove_duplicate.cpp
if (StatAt(keptDir.fd, NameOf(kept), keptStatus) != 0 || !SameFileAndContentTimes(kept, keptStatus)) {
if (StatAt(keptDir.fd, NameOf(kept), keptStatus) != 0) {

removal/remove_duplicate.cpp
const bool timesTell = !file.changedLately && !kept.changedLately && status.changedNs == file.changedNs &&
const bool timesTell = !file.changedLately && !kept.changedLately &&

removal/remove_duplicate.cpp
keptStatus.changedNs == kept.changedNs;
true;

removal/remove_duplicate.cpp
const bool timesTell = !file.changedLately && !kept.changedLately && status.changedNs == file.changedNs &&
const bool timesTell = !kept.changedLately && status.changedNs == file.changedNs &&

removal/remove_duplicate.cpp
if (PartitionByContent(pair, 2).size() == 1) return 0;
if (PartitionByContent(pair, 2).size() <= 1) return 0;

removal/remove_duplicate.cpp
const bool same = renamedAside ? SameFileAndContentTimes(removal.file, held.hold.status)
const bool same = renamedAside ? true

removal/remove_duplicate.cpp
return StillAsRecorded(removal.kept, status) ? 0 : FILE_CHANGED_ERROR;
return 0;

removal/remove_duplicate.cpp @ int CheckKeptFileStillThere(const Removal& removal) {
if (error == ENOENT || error == ELOOP) return FILE_CHANGED_ERROR;
if (error == ENOENT || error == ELOOP) return 0;

removal/remove_duplicate.cpp
: StillAsRecorded(removal.file, held.hold.status);
: true;

removal/remove_duplicate.cpp @ void NoteIfKeptFileLost(const Removal& removal) {
if (error == FILE_CHANGED_ERROR) {
if (false) {

removal/remove_duplicate.cpp
if (DeviceOf(file) != DeviceOf(kept)) {
if (false) {

base/platform/posix.cpp
if (kept != 0) return kept;
if (false) return kept;

base/platform/posix.cpp
return SameStatus(now, hold.status) ? 0 : FILE_CHANGED_ERROR;
return 0;

base/platform/posix.cpp
} else if (kept == EAGAIN) {
} else if (false) {

base/platform/posix.cpp
if (fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
if (false) return EEXIST;

removal/remove_in_parallel.cpp
const auto [at, added] = batchOf.try_emplace(DirectoryOf(DuplicateList[i].file), batches.size());
const auto [at, added] = batchOf.try_emplace(static_cast<uint32_t>(i), batches.size());

removal/remove_in_parallel.cpp
if (StopSignalReceived() != 0 || MemoryRanOut()) return;
if (MemoryRanOut()) return;

base/platform/posix.cpp
if (error == 0 && expected != nullptr && (status.device != expected->device || status.inode != expected->inode)) {
if (error == 0 && expected != nullptr && status.device != expected->device) {

base/platform/posix.cpp
if (expected != nullptr && (errno == ELOOP || errno == ENOTDIR)) return FILE_CHANGED_ERROR;
if (expected != nullptr && errno == ENOTDIR) return FILE_CHANGED_ERROR;

walk/browse_directory.cpp
if (dir.device == status.device && dir.inode == status.inode) return at;
if (at != static_cast<long>(index) && dir.device == status.device && dir.inode == status.inode) return at;

walk/browse_directory.cpp
if (listing.error == FILE_CHANGED_ERROR) {
if (false) {

base/platform/shared.cpp
if (error == 0 && mustBeRegular && !status.regular) error = FILE_CHANGED_ERROR;
if (false) error = FILE_CHANGED_ERROR;

base/compare_contents.cpp
if (error == 0 && std::memcmp(bytesA.get(), bytesB.get(), length) != 0) error = FILE_CHANGED_ERROR;
if (false) error = FILE_CHANGED_ERROR;

base/platform/posix.cpp
: seen && (now.size != hold.status.size || now.modifiedNs != hold.status.modifiedNs);
: false;

removal/remove_duplicate.cpp
return StillAsRecorded(removal.kept, hold.status) ? 0 : FILE_CHANGED_ERROR;
return 0;

removal/remove_duplicate.cpp @ [[nodiscard]] int HoldKeptFile(const Removal& removal) {
if (error == ENOENT || error == ELOOP) return FILE_CHANGED_ERROR;
if (error == ENOENT) return FILE_CHANGED_ERROR;

removal/remove_duplicate.cpp
if (!SameBytesUnderHolds(removal, held)) return FILE_CHANGED_ERROR;
if (false) return FILE_CHANGED_ERROR;

removal/remove_duplicate.cpp
keptError = CheckHeld(removal.inHand.kept.hold);
keptError = 0;

removal/remove_duplicate.cpp
if (held == FILE_IN_USE_ERROR || held == FILE_CHANGED_ERROR) return FILE_CHANGED_ERROR;
if (held == FILE_CHANGED_ERROR) return FILE_CHANGED_ERROR;

base/platform/posix.cpp
return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);

removal/remove_in_parallel.cpp
if (note.second.namesLoss) ++keptFilesLost;
if (false) ++keptFilesLost;
EOF
}

# Reads the list into parallel arrays: file (with its anchor), old line, new line.
files=() olds=() news=()
{
    field=0
    while IFS= read -r line; do
        if [ -z "$line" ]; then field=0; continue; fi
        case $field in
            0) files+=("$line") ;;
            1) olds+=("$line") ;;
            2) news+=("$line") ;;
        esac
        field=$((field + 1))
    done
} < <(slips)
count=${#files[@]}

# Replaces in `file` the one line that is `old` (after the anchor's line, if given) by `new`,
# with its indentation; fails unless exactly one line fits.
plant() {
    local target=$1 anchor=$2 old=$3 new=$4
    OLD=$old NEW=$new ANCHOR=$anchor perl -e '
        my ($path) = @ARGV;
        open(my $in, "<", $path) or die "$path: $!\n";
        my @lines = <$in>;
        close $in;
        my $from = 0;
        if ($ENV{ANCHOR} ne "") {
            ($from) = grep { index($lines[$_], $ENV{ANCHOR}) >= 0 } 0 .. $#lines;
            die "anchor not found\n" unless defined $from;
        }
        my @hits = grep { my $t = $lines[$_]; $t =~ s/^\s+|\s+$//g; $t eq $ENV{OLD} } $from .. $#lines;
        @hits = ($hits[0]) if $ENV{ANCHOR} ne "" && @hits;
        die scalar(@hits) . " lines fit\n" unless @hits == 1;
        my ($indent) = $lines[$hits[0]] =~ /^(\s*)/;
        $lines[$hits[0]] = "$indent$ENV{NEW}\n";
        open(my $out, ">", $path) or die "$path: $!\n";
        print $out @lines;
        close $out or die "$path: $!\n";
    ' "$target"
}

chosen=("$@")
if [ ${#chosen[@]} -eq 0 ]; then chosen=($(seq 1 "$count")); fi

# The package test installs the system's copy, and the Windows programs are not rebuilt here.
exclude='PackageInstallsRunsAndRemoves|WindowsTest'
if [ -n "${SLIPS_SKIP:-}" ]; then exclude+="|$SLIPS_SKIP"; fi
long=${SLIPS_LONG:-FaultInjection|MemoryLimitsTest}

# The tests of one pass over a slip, as ctest's arguments: the quick ones first, then the long
# ones, so that a slip caught early costs no minutes; SLIPS_TESTS makes one pass of its own.
passes=2
[ -z "$tests" ] || passes=1
selection() {
    if [ -n "$tests" ]; then
        selected=(-E "$exclude" -R "$tests")
    elif [ "$1" = 1 ]; then
        selected=(-E "$exclude|$long")
    else
        selected=(-E "$exclude" -R "$long")
    fi
}

# Each lane is a copy of the sources with a build of its own, in $work/lane-N: every file git
# knows, as the worktree holds it now; outside git, every file but the builds. Every file is
# new to the build, which so compiles all of them: a run cut short may have left a slip in an
# object whose source is older than it.
make_lane() {
    local lane=$1
    rm -rf "$lane/src"
    mkdir -p "$lane/src"
    if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
        (cd "$root" && git ls-files -z | xargs -0 cp --parents -t "$lane/src")
    else
        (cd "$root" && tar -cf - --exclude=./build --exclude=./.git .) | (cd "$lane/src" && tar -mxf -)
    fi
    [ -n "${SLIPS_CHECK_ONLY:-}" ] && return 0
    cmake -S "$lane/src" -B "$lane/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=ON -DBUILD_TESTING=ON \
        >"$lane/build.log" 2>&1 && cmake --build "$lane/build" -j "$jobs" >>"$lane/build.log" 2>&1
}

# Plants slip `n` in the lane's copy, rebuilds and runs the suite; writes one verdict line to
# the lane's results: "n survived", "n caught TESTS", "n broken WHY".
try_slip() {
    local lane=$1 n=$2
    local i=$((n - 1))
    local spec=${files[$i]} target anchor="" verdict
    target=${spec%% @ *}
    case $spec in *" @ "*) anchor=${spec#* @ } ;; esac
    cp -p "$lane/src/$target" "$lane/original"
    if ! plant "$lane/src/$target" "$anchor" "${olds[$i]}" "${news[$i]}" 2>"$lane/plant-$n.log"; then
        verdict="broken does not apply: $(cat "$lane/plant-$n.log")"
    elif [ -n "${SLIPS_CHECK_ONLY:-}" ]; then
        verdict="fits"
    elif ! cmake --build "$lane/build" -j "$jobs" >"$lane/build-$n.log" 2>&1; then
        verdict="broken does not build (see $lane/build-$n.log)"
    else
        # A test that fails once and passes when run again failed for the machine's load, not
        # for the slip: only one that fails twice catches it.
        verdict="survived"
        for ((pass = 1; pass <= passes; ++pass)); do
            selection "$pass"
            if ! (cd "$lane/build" && ctest -j "$test_jobs" --stop-on-failure --repeat until-pass:2 --output-on-failure \
                "${selected[@]}" >"$lane/ctest-$n.log" 2>&1); then
                verdict="caught $(sed -n '/tests FAILED:/,$p' "$lane/ctest-$n.log" | grep -E '^\s*[0-9]+ - ' |
                    sed 's/^[[:space:]]*[0-9]* - //; s/ (.*//' | head -3 | paste -sd' ' -)"
                break
            fi
        done
    fi
    # Newer than the slip's object, so that the next build compiles it back.
    cp "$lane/original" "$lane/src/$target"
    echo "$n $verdict" >>"$lane/results"
}

# Lane `k` of `lanes` tries every lanes-th of the chosen slips from its k-th on.
run_lane() {
    local k=$1 lanes=$2 lane="$work/lane-$1" at
    : >"$lane/results"
    for ((at = k - 1; at < ${#chosen[@]}; at += lanes)); do try_slip "$lane" "${chosen[$at]}"; done
    [ -n "${SLIPS_CHECK_ONLY:-}" ] || cmake --build "$lane/build" -j "$jobs" >/dev/null 2>&1 || true
}

lanes=${SLIPS_PARALLEL:-1}
[ "$lanes" -ge 1 ] || lanes=1
[ "$lanes" -le ${#chosen[@]} ] || lanes=${#chosen[@]}
started=$(date +%s)
rm -f "$work"/lane-*/results
pids=()
for ((k = 1; k <= lanes; ++k)); do
    mkdir -p "$work/lane-$k"
    make_lane "$work/lane-$k" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || { echo "a lane's copy did not build: see $work/lane-*/build.log"; exit 2; }
done

# A test that fails with no slip planted would catch every slip: those are left out, and named.
if [ -z "${SLIPS_CHECK_ONLY:-}" ] && [ -z "${SLIPS_TRUST_SUITE:-}" ]; then
    selected=(-E "$exclude")
    [ -z "$tests" ] || selected+=(-R "$tests")
    if ! (cd "$work/lane-1/build" && ctest -j "$test_jobs" --repeat until-pass:2 "${selected[@]}" \
        >"$work/ctest-none.log" 2>&1); then
        failing=$(sed -n '/tests FAILED:/,$p' "$work/ctest-none.log" | grep -E '^\s*[0-9]+ - ' |
            sed 's/^[[:space:]]*[0-9]* - //; s/ (.*//' | paste -sd'|' -)
        echo "failing with no slip, so left out: $failing"
        exclude+="|^($failing)\$"
    fi
fi

pids=()
for ((k = 1; k <= lanes; ++k)); do
    run_lane "$k" "$lanes" &
    pids+=($!)
done
wait "${pids[@]}" || true

survived=() broken=()
for n in "${chosen[@]}"; do
    line=$(cat "$work"/lane-*/results | grep -E "^$n " | head -1)
    verdict=${line#* }
    spec=${files[$((n - 1))]}
    case $verdict in
        survived) survived+=("$n"); shown="SURVIVED" ;;
        caught*) shown="caught by ${verdict#caught }" ;;
        fits) continue ;;
        broken*) broken+=("$n"); shown=${verdict#broken } ;;
        *) broken+=("$n"); shown="not tried" ;;
    esac
    echo "slip $n (${spec%% @ *}): $shown: ${olds[$((n - 1))]} -> ${news[$((n - 1))]}"
done
echo "${#chosen[@]} slips in $(( $(date +%s) - started )) s on $lanes lanes; survived: ${survived[*]:-none}; not planted: ${broken[*]:-none}"
[ ${#survived[@]} -eq 0 ] && [ ${#broken[@]} -eq 0 ]
