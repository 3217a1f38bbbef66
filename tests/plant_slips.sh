#!/bin/bash
# Plants, one at a time, the one-line slips listed below in the checks that keep a run from
# losing data (a check dropped, a comparison cut short, an error taken for success), rebuilds
# with AddressSanitizer and runs the Linux suite against each. A slip that no test catches is
# a hole in the suite: the script prints which survived and exits non-zero if any did.
#
# It works on a copy of the sources (the files git knows, as they are now in the worktree,
# edits included), in a build directory of its own, so a slip never lands in the sources.
#
#   tests/plant_slips.sh [NUMBER...]   the slips of those numbers only; all of them without
#   SLIPS_DIR=...                      where the copy and its build go (build/slips)
#   SLIPS_TESTS=REGEX                  only the CTest tests that match (all Linux ones)
#   SLIPS_JOBS=N SLIPS_TEST_JOBS=N     build jobs (4) and tests run at once (6)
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
if (count == 0) return FILE_CHANGED_ERROR;  // it shrank since it was recorded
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
if (!file.changedLately && !kept.changedLately && status.changedNs == file.changedNs &&
if (!file.changedLately && !kept.changedLately &&

removal/remove_duplicate.cpp
keptStatus.changedNs == kept.changedNs) {
true) {

removal/remove_duplicate.cpp
if (!file.changedLately && !kept.changedLately && status.changedNs == file.changedNs &&
if (!kept.changedLately && status.changedNs == file.changedNs &&

removal/remove_duplicate.cpp
if (PartitionByContent(pair, 2).size() == 1) return 0;
if (PartitionByContent(pair, 2).size() <= 1) return 0;

removal/remove_duplicate.cpp
if (error == 0 && !SameFileAndContentTimes(removal.file, held.hold.status)) error = FILE_CHANGED_ERROR;
if (false) error = FILE_CHANGED_ERROR;

removal/remove_duplicate.cpp
return StillAsRecorded(removal.kept, status) ? 0 : FILE_CHANGED_ERROR;
return 0;

removal/remove_duplicate.cpp @ int CheckKeptFileStillThere(const Removal& removal) {
if (error == ENOENT || error == ELOOP) return FILE_CHANGED_ERROR;
if (error == ENOENT || error == ELOOP) return 0;

removal/remove_duplicate.cpp
if (error == 0 && !StillAsRecorded(removal.file, held.hold.status)) error = FILE_CHANGED_ERROR;
if (false) error = FILE_CHANGED_ERROR;

removal/remove_duplicate.cpp @ // of calls can close: a writer who rewrote or removed the kept file just then took the
if (error == FILE_CHANGED_ERROR) {
if (false) {

removal/remove_duplicate.cpp
if (DeviceOf(file) != DeviceOf(kept)) {
if (false) {

base/platform/posix.cpp
if (hold.writersKeptOut && WriterCameSince(hold.fd)) return FILE_IN_USE_ERROR;
if (false) return FILE_IN_USE_ERROR;

base/platform/posix.cpp
if (!SameStatus(now, hold.status)) return FILE_CHANGED_ERROR;
if (false) return FILE_CHANGED_ERROR;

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
if (StopSignalReceived() != 0) return;
if (false) return;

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

removal/remove_duplicate.cpp
if (error == 0 && std::memcmp(mine.get(), theirs.get(), length) != 0) error = FILE_CHANGED_ERROR;
if (false) error = FILE_CHANGED_ERROR;

base/platform/posix.cpp
: seen && (now.size != hold.status.size || now.modifiedNs != hold.status.modifiedNs);
: false;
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

# The copy: every file git knows, as the worktree holds it now; outside git, every file but
# the builds.
rm -rf "$work/src"
mkdir -p "$work/src"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z | xargs -0 cp --parents -p -t "$work/src")
else
    (cd "$root" && tar -cf - --exclude=./build --exclude=./.git .) | (cd "$work/src" && tar -xf -)
fi
build="$work/build"
if [ -z "${SLIPS_CHECK_ONLY:-}" ]; then
    cmake -S "$work/src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_SANITIZE=ON -DBUILD_TESTING=ON \
        >/dev/null
    cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1
fi

# The package test installs the system's copy, and the Windows programs are not rebuilt here.
exclude='PackageInstallsRunsAndRemoves|WindowsTest'
selection=(-E "$exclude")
if [ -n "$tests" ]; then selection+=(-R "$tests"); fi

# A test that fails with no slip planted would catch every slip: those are left out, and named.
if [ -z "${SLIPS_CHECK_ONLY:-}" ] && [ -z "${SLIPS_TRUST_SUITE:-}" ]; then
    if ! (cd "$build" && ctest -j "$test_jobs" "${selection[@]}" >"$work/ctest-none.log" 2>&1); then
        failing=$(sed -n '/tests FAILED:/,$p' "$work/ctest-none.log" | grep -E '^\s*[0-9]+ - ' |
            sed 's/^[[:space:]]*[0-9]* - //; s/ (.*//' | paste -sd'|' -)
        echo "failing with no slip, so left out: $failing"
        selection=(-E "$exclude|^($failing)\$")
        if [ -n "$tests" ]; then selection+=(-R "$tests"); fi
    fi
fi

survived=() broken=() started=$(date +%s)
for n in "${chosen[@]}"; do
    i=$((n - 1))
    spec=${files[$i]}
    target=${spec%% @ *}
    anchor=""
    case $spec in *" @ "*) anchor=${spec#* @ } ;; esac
    cp -p "$work/src/$target" "$work/original"
    if ! plant "$work/src/$target" "$anchor" "${olds[$i]}" "${news[$i]}"; then
        echo "slip $n ($target): does not apply: ${olds[$i]}"
        broken+=("$n")
        continue
    fi
    if [ -n "${SLIPS_CHECK_ONLY:-}" ]; then
        cp -p "$work/original" "$work/src/$target"
        continue
    fi
    verdict=""
    if ! cmake --build "$build" -j "$jobs" >"$work/build-$n.log" 2>&1; then
        verdict="does not build (see $work/build-$n.log)"
        broken+=("$n")
    elif (cd "$build" && ctest -j "$test_jobs" --stop-on-failure "${selection[@]}" >"$work/ctest-$n.log" 2>&1); then
        verdict="SURVIVED"
        survived+=("$n")
    else
        verdict="caught by $(sed -n '/tests FAILED:/,$p' "$work/ctest-$n.log" | grep -E '^\s*[0-9]+ - ' |
            sed 's/^[[:space:]]*[0-9]* - //; s/ (.*//' | head -3 | paste -sd' ' -)"
    fi
    echo "slip $n ($target): $verdict: ${olds[$i]} -> ${news[$i]}"
    cp "$work/original" "$work/src/$target"
done
[ -n "${SLIPS_CHECK_ONLY:-}" ] || cmake --build "$build" -j "$jobs" >/dev/null
echo "${#chosen[@]} slips in $(( $(date +%s) - started )) s; survived: ${survived[*]:-none}; not planted: ${broken[*]:-none}"
[ ${#survived[@]} -eq 0 ] && [ ${#broken[@]} -eq 0 ]
