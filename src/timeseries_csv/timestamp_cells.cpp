#include "timeseries_csv/timestamp_cells.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace corvane {

namespace {

constexpr size_t large_page = size_t{1} << 21;

// The units an entry with a cell of `length` bytes takes: the key, the length byte, the cell.
uint32_t entry_units(size_t length) {
    return static_cast<uint32_t>(1 + (length + 1 + 7) / 8);
}

}  // namespace

// A first touch of a 4 KiB page can cost more than formatting dozens of timestamps (on virtual
// machines most of all), so a block of 1 MiB or more is aligned for the kernel's 2 MiB pages
// where it offers them. Smaller blocks, such as the first chunk, stay in small pages: a small
// export touches only a few of them.
template <typename T>
TimestampCells::Block<T> TimestampCells::allocate(size_t count) {
    const size_t bytes = count * sizeof(T);
    void* block = nullptr;
    if (bytes >= large_page / 2) {
        const size_t rounded = (bytes + large_page - 1) / large_page * large_page;
        block = std::aligned_alloc(large_page, rounded);
#ifdef MADV_HUGEPAGE
        if (block != nullptr) {
            ::madvise(block, rounded, MADV_HUGEPAGE);
        }
#endif
    } else {
        block = std::malloc(bytes);
    }
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return Block<T>(static_cast<T*>(block));
}

std::optional<uint64_t> TimestampCells::key_of(std::string_view text) {
    static constexpr char shape[] = "0000-00-00T00:00:00";
    if (text.size() != 19) {
        return std::nullopt;
    }
    uint64_t key = 0;
    for (size_t i = 0; i < 19; ++i) {
        const char c = text[i];
        if (shape[i] == '0') {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            key = key * 10 + static_cast<uint64_t>(c - '0');
        } else if (c != shape[i] && !(i == 10 && c == ' ')) {
            return std::nullopt;
        }
    }
    // Fourteen digits stay below 10^14: doubled, with one for the spaced form, still distinct.
    return key * 2 + (text[10] == ' ' ? 1 : 0);
}

const uint64_t* TimestampCells::entry(uint32_t offset) const {
    return chunks_[offset / units_per_chunk].units.get() + offset % units_per_chunk;
}

uint64_t TimestampCells::hash(uint64_t key) {
    return key * 0x9E3779B97F4A7C15u;
}

std::optional<std::string_view> TimestampCells::find(uint64_t key) const {
    if (slot_bits_ == 0) {
        return std::nullopt;
    }
    const uint64_t hashed = hash(key);
    const size_t mask = (size_t{1} << slot_bits_) - 1;
    for (size_t slot = static_cast<size_t>(hashed >> (64 - slot_bits_));; slot = (slot + 1) & mask) {
        const uint64_t held = slots_[slot];
        if (held == no_entry) {
            return std::nullopt;
        }
        // The hash's low half tells most other keys apart without reading their entry.
        if ((held >> 32) != (hashed & 0xFFFFFFFFu)) {
            continue;
        }
        const uint64_t* found = entry(static_cast<uint32_t>(held));
        if (found[0] == key) {
            const auto* bytes = reinterpret_cast<const char*>(found + 1);
            return std::string_view(bytes + 1, static_cast<unsigned char>(bytes[0]));
        }
    }
}

void TimestampCells::place(uint64_t key, uint32_t offset) {
    const uint64_t hashed = hash(key);
    const size_t mask = (size_t{1} << slot_bits_) - 1;
    size_t slot = static_cast<size_t>(hashed >> (64 - slot_bits_));
    while (slots_[slot] != no_entry) {
        slot = (slot + 1) & mask;
    }
    slots_[slot] = (hashed << 32) | offset;
}

// Doubles the slots, placing the entries again in the order they were appended: the chunks are
// read straight through rather than at random.
void TimestampCells::grow() {
    slot_bits_ = slot_bits_ == 0 ? 10 : slot_bits_ + 1;
    const size_t slots = size_t{1} << slot_bits_;
    slots_ = allocate<uint64_t>(slots);
    std::fill(slots_.get(), slots_.get() + slots, no_entry);
    for (size_t c = 0; c < chunks_.size(); ++c) {
        const uint64_t* units = chunks_[c].units.get();
        for (uint32_t at = 0; at < chunks_[c].used;) {
            place(units[at], static_cast<uint32_t>(c) * units_per_chunk + at);
            at += entry_units(static_cast<unsigned char>(reinterpret_cast<const char*>(units + at + 1)[0]));
        }
    }
}

void TimestampCells::add(uint64_t key, std::string_view cell) {
    if (cell.size() > 255) {
        return;
    }
    const uint32_t units = entry_units(cell.size());
    if (chunks_.empty() || chunks_.back().used + units > chunks_.back().capacity) {
        // Offsets are 32 bits: past 32 GiB of cells the rest is simply not kept.
        if (chunks_.size() == max_chunks) {
            return;
        }
        // Every chunk is addressed as if it held units_per_chunk; the first holds fewer.
        const uint32_t capacity = chunks_.empty() ? units_per_chunk / 32 : units_per_chunk;
        chunks_.push_back({allocate<uint64_t>(capacity), 0, capacity});
    }
    if (2 * (entries_ + 1) > (size_t{1} << slot_bits_)) {
        grow();
    }
    Chunk& chunk = chunks_.back();
    uint64_t* written = chunk.units.get() + chunk.used;
    written[0] = key;
    auto* bytes = reinterpret_cast<char*>(written + 1);
    bytes[0] = static_cast<char>(static_cast<unsigned char>(cell.size()));
    std::memcpy(bytes + 1, cell.data(), cell.size());
    place(key, static_cast<uint32_t>(chunks_.size() - 1) * units_per_chunk + chunk.used);
    chunk.used += units;
    ++entries_;
}

}  // namespace corvane
