#ifndef CORVANE_TESTS_SUPPORT_INTERCEPTED_READS_H
#define CORVANE_TESTS_SUPPORT_INTERCEPTED_READS_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace corvane::test {

// The signature of the replaceable read calls that file readers go through (pread's contract).
using ReadCall = long (*)(int descriptor, void* buffer, size_t size, int64_t offset);

// While it lives, every read through `call` goes through `before` (given the read's number, from
// 1, and its offset), then the real call unless `before` returns false, which fails the read with
// EIO. One at a time.
class InterceptedReads {
public:
    InterceptedReads(ReadCall& call, std::function<bool(int, int64_t)> before)
        : call_(call), saved_(call), before_(std::move(before)) {
        active_ = this;
        call_ = &InterceptedReads::read;
    }
    ~InterceptedReads() {
        call_ = saved_;
        active_ = nullptr;
    }
    InterceptedReads(const InterceptedReads&) = delete;
    InterceptedReads& operator=(const InterceptedReads&) = delete;

    // Each read asks for at most `size` bytes, as pread may give fewer than asked for; so a small
    // file takes several reads.
    void limit_reads_to(size_t size) {
        limit_ = [size](int) { return size; };
    }
    // Read number n (from 1) asks for at most `limit(n)` bytes.
    void limit_reads_with(std::function<size_t(int)> limit) { limit_ = std::move(limit); }
    int calls() const { return static_cast<int>(offsets_.size()); }
    const std::vector<int64_t>& offsets() const { return offsets_; }

private:
    static long read(int descriptor, void* buffer, size_t size, int64_t offset) {
        InterceptedReads& self = *active_;
        self.offsets_.push_back(offset);
        if (!self.before_(self.calls(), offset)) {
            errno = EIO;
            return -1;
        }
        const size_t most = self.limit_ ? self.limit_(self.calls()) : size;
        return self.saved_(descriptor, buffer, size < most ? size : most, offset);
    }

    static inline InterceptedReads* active_ = nullptr;
    ReadCall& call_;
    ReadCall saved_;
    std::function<bool(int, int64_t)> before_;
    std::vector<int64_t> offsets_;
    std::function<size_t(int)> limit_;
};

}  // namespace corvane::test

#endif
