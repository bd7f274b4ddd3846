// Scatter-gather I/O that finishes what it starts.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace vsk {

// Moves past `done` bytes of the vector: whole entries are dropped, a partly done one is shortened.
inline void advanceIov(iovec*& iov, int& count, std::size_t done) {
    while (count > 0 && done >= iov->iov_len) {
        done -= iov->iov_len;
        ++iov;
        --count;
    }
    if (count > 0) {
        iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + done;
        iov->iov_len -= done;
    }
}

// Reads (readv) or writes (writev) every byte the vector describes, resuming short transfers and
// signal interruptions. `done` counts the bytes moved; false on an error or, for reads, at the end
// of the file. The vector is consumed.
template <ssize_t (*Op)(int, const iovec*, int)> bool transferAll(int fd, iovec* iov, int count, std::uint64_t& done) {
    done = 0;
    while (count > 0) {
        const ssize_t n = Op(fd, iov, count < IOV_MAX ? count : IOV_MAX);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::uint64_t>(n);
        advanceIov(iov, count, static_cast<std::size_t>(n));
    }
    return true;
}

inline bool readvAll(int fd, iovec* iov, int count, std::uint64_t& done) {
    return transferAll<::readv>(fd, iov, count, done);
}

inline bool writevAll(int fd, iovec* iov, int count, std::uint64_t& done) {
    return transferAll<::writev>(fd, iov, count, done);
}

} // namespace vsk
