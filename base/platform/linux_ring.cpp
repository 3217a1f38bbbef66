// Each system call costs its entry into the kernel, and a walk makes several a file; a ring
// takes a directory's worth of opens, or of reads and closes, in one.
#include "base/platform/linux_ring.h"

#include <liburing.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform/platform.h"

namespace {

// Every thread that lists holds a whole batch open at once where plain calls hold one file,
// and the walk lists on up to MAX_WAITING_LISTING_THREADS threads besides its own. Under a
// limit of open files too small for that, files are opened one at a time, as they always were,
// rather than some of them failing for want of a descriptor that another thread's batch holds.
constexpr size_t THREADS_LISTING_AT_MOST = MAX_WAITING_LISTING_THREADS + 1;
constexpr size_t DESCRIPTORS_FOR_BATCHES = THREADS_LISTING_AT_MOST * (RING_BATCH + 2) + 64;

bool RoomForBatches() {
    static const bool room = DescriptorsAvailable() >= DESCRIPTORS_FOR_BATCHES;
    return room;
}

// One ring a thread: a ring is not safe to share, and each listing thread fills its own.
struct ThreadRing {
    io_uring ring{};
    bool tried = false;
    bool usable = false;
    ~ThreadRing() {
        if (usable) io_uring_queue_exit(&ring);
    }
};
thread_local ThreadRing threadRing;

bool OpensFilesThroughRing(io_uring& ring) {
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    if (probe == nullptr) return false;
    const bool supported = io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                           io_uring_opcode_supported(probe, IORING_OP_READ) &&
                           io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    io_uring_free_probe(probe);
    return supported;
}

// A ring that only this thread submits to and that runs its completions only when asked
// costs the least; kernels before 6.1 know neither, and get a plain ring. A batch of reads
// and closes takes two entries a file.
constexpr unsigned RING_ENTRIES = 2 * RING_BATCH;

bool SetUpRing(io_uring& ring) {
    io_uring_params params{};
    params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int error = io_uring_queue_init_params(RING_ENTRIES, &ring, &params);
    if (error == -EINVAL) {
        params = io_uring_params{};
        error = io_uring_queue_init_params(RING_ENTRIES, &ring, &params);
    }
    if (error != 0) return false;  // EPERM, ENOSYS, ENOMEM: disabled, filtered or unknown
    if (OpensFilesThroughRing(ring)) return true;
    io_uring_queue_exit(&ring);
    return false;
}

io_uring* Ring() {
    if (!threadRing.tried) {
        threadRing.tried = true;
        threadRing.usable = RoomForBatches() && SetUpRing(threadRing.ring);
    }
    return threadRing.usable ? &threadRing.ring : nullptr;
}

// A ring that failed in use is given up for the rest of the run on this thread; what was
// still queued in it is dropped with it.
void GiveUpRing() {
    io_uring_queue_exit(&threadRing.ring);
    threadRing.usable = false;
}

// Submits the `count` requests queued, whose user data are their positions, and puts each
// one's result into `results`. Those the kernel never took keep RING_NOT_TRIED.
void RunQueued(io_uring& ring, size_t count, int* results) {
    size_t done = 0;
    while (done < count) {
        const int submitted = io_uring_submit_and_wait(&ring, static_cast<unsigned>(count - done));
        if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && submitted != -EBUSY) {
            GiveUpRing();
            return;
        }
        io_uring_cqe* cqe = nullptr;
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_for_each_cqe(&ring, head, cqe) {
            results[cqe->user_data] = cqe->res;
            ++seen;
        }
        io_uring_cq_advance(&ring, seen);
        done += seen;
    }
}

// Queues a read of the first `length` bytes of `fd` that takes only what is in memory already,
// unless it may `wait` for the device, its result to go to position `at`.
io_uring_sqe* QueueReadIfInMemory(io_uring& ring, int fd, unsigned char* buffer, size_t length, bool wait,
                                  size_t at) {
    io_uring_sqe* read = io_uring_get_sqe(&ring);
    io_uring_prep_read(read, fd, buffer, static_cast<unsigned>(length), 0);
    read->rw_flags = wait ? 0 : RWF_NOWAIT;
    io_uring_sqe_set_data64(read, at);
    return read;
}

}  // namespace

bool RingOpenAt(int dirFd, const char* const* names, size_t count, int flags, int* results) {
    REQUIRES(count <= RING_BATCH);
    for (size_t i = 0; i < count; ++i) results[i] = RING_NOT_TRIED;
    io_uring* ring = Ring();
    if (ring == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(ring);
        io_uring_prep_openat(sqe, dirFd, names[i], flags, 0);
        io_uring_sqe_set_data64(sqe, i);
    }
    RunQueued(*ring, count, results);
    return true;
}

void RingReadIfInMemoryAndClose(const int* fds, unsigned char* const* buffers, const size_t* lengths,
                                const bool* waitFor, size_t count, int* counts) {
    REQUIRES(count <= RING_BATCH);
    // Each file's read at 2i, its close at 2i + 1.
    int results[2 * RING_BATCH];
    for (size_t i = 0; i < 2 * count; ++i) results[i] = RING_NOT_TRIED;
    if (io_uring* ring = Ring()) {
        size_t queued = 0;
        for (size_t i = 0; i < count; ++i) {
            if (lengths[i] > 0) {
                // The close waits for the read, whatever became of it.
                QueueReadIfInMemory(*ring, fds[i], buffers[i], lengths[i], waitFor && waitFor[i], 2 * i)->flags |=
                    IOSQE_IO_HARDLINK;
                ++queued;
            }
            io_uring_sqe* closing = io_uring_get_sqe(ring);
            io_uring_prep_close(closing, fds[i]);
            io_uring_sqe_set_data64(closing, 2 * i + 1);
            ++queued;
        }
        RunQueued(*ring, queued, results);
    }
    for (size_t i = 0; i < count; ++i) {
        counts[i] = results[2 * i];
        if (results[2 * i + 1] == RING_NOT_TRIED) close(fds[i]);
    }
}

void RingReadIfInMemory(const int* fds, unsigned char* const* buffers, const size_t* lengths, const bool* waitFor,
                        size_t count, int* counts) {
    REQUIRES(count <= RING_BATCH);
    for (size_t i = 0; i < count; ++i) counts[i] = RING_NOT_TRIED;
    io_uring* ring = Ring();
    if (ring == nullptr) return;
    size_t queued = 0;
    for (size_t i = 0; i < count; ++i) {
        if (lengths[i] == 0) continue;
        QueueReadIfInMemory(*ring, fds[i], buffers[i], lengths[i], waitFor && waitFor[i], i);
        ++queued;
    }
    RunQueued(*ring, queued, counts);
}
