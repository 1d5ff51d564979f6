#include "binary/csv_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {

namespace {

constexpr size_t chunk_size = size_t{1} << 20;

long read_at_offset(int descriptor, void* buffer, size_t size, int64_t offset) {
    return static_cast<long>(::pread(descriptor, buffer, size, static_cast<off_t>(offset)));
}

constexpr uint64_t fnv_prime = 1099511628211ULL;

uint64_t add_word(uint64_t digest, const char* eight_bytes) {
    uint64_t word = 0;
    std::memcpy(&word, eight_bytes, 8);
    return (digest ^ word) * fnv_prime;
}

}  // namespace

// FNV-1a over the stream's 8-byte words, then its last bytes one by one. The bytes of a word that
// a piece leaves unfinished wait for the next piece, so how reads split the stream changes nothing.
void CsvSource::Digest::add(const char* bytes, size_t size) {
    for (; size > 0 && pending_bytes != 0; ++bytes, --size) {
        pend(*bytes);
    }
    for (; size >= 8; bytes += 8, size -= 8) {
        value = add_word(value, bytes);
    }
    for (; size > 0; ++bytes, --size) {
        pend(*bytes);
    }
}

void CsvSource::Digest::pend(char byte) {
    pending[pending_bytes++] = byte;
    if (pending_bytes == sizeof pending) {
        value = add_word(value, pending);
        pending_bytes = 0;
    }
}

uint64_t CsvSource::Digest::result() const {
    uint64_t digest = value;
    for (size_t i = 0; i < pending_bytes; ++i) {
        digest = (digest ^ static_cast<unsigned char>(pending[i])) * fnv_prime;
    }
    return digest;
}

long (*csv_source_read_call)(int descriptor, void* buffer, size_t size, int64_t offset) = read_at_offset;

uint64_t CsvSource::digest() const {
    Digest taken = digest_;
    taken.add(eback(), static_cast<size_t>(gptr() - eback()));
    return taken.result();
}

CsvSource::CsvSource(std::string path) : path_(std::move(path)) {}

CsvSource::int_type CsvSource::underflow() {
    if (gptr() != egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    if (file_.descriptor() < 0 || failed_) {
        return traits_type::eof();
    }
    // Every byte of the chunk has been taken.
    digest_.add(eback(), static_cast<size_t>(egptr() - eback()));
    chunk_.resize(chunk_size);
    const uint64_t offset = chunk_offset_ + static_cast<uint64_t>(egptr() - eback());
    long count = 0;
    do {
        count = csv_source_read_call(file_.descriptor(), chunk_.data(), chunk_.size(), static_cast<int64_t>(offset));
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        // Taken for the end of the file, a failed read would cut the line it falls in.
        failed_ = true;
        setg(nullptr, nullptr, nullptr);
        return traits_type::eof();
    }
    chunk_offset_ = offset;
    setg(chunk_.data(), chunk_.data(), chunk_.data() + count);
    if (count == 0) {
        return traits_type::eof();
    }
    return traits_type::to_int_type(*gptr());
}

CsvSource::pos_type CsvSource::seekoff(off_type offset, std::ios_base::seekdir direction,
                                       std::ios_base::openmode which) {
    const auto current = static_cast<off_type>(chunk_offset_) + (gptr() - eback());
    if (direction == std::ios_base::cur) {
        if (offset == 0) {
            return pos_type(current);
        }
        return seekpos(pos_type(current + offset), which);
    }
    if (direction == std::ios_base::beg) {
        return seekpos(pos_type(offset), which);
    }
    return pos_type(off_type(-1));
}

CsvSource::pos_type CsvSource::seekpos(pos_type position, std::ios_base::openmode which) {
    if (!(which & std::ios_base::in) || off_type(position) < 0) {
        return pos_type(off_type(-1));
    }
    // Every pass starts afresh from its own start.
    chunk_offset_ = static_cast<uint64_t>(off_type(position));
    setg(nullptr, nullptr, nullptr);
    digest_ = Digest{};
    return position;
}

}  // namespace corvane
