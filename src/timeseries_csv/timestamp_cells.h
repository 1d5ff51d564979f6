#ifndef CORVANE_SRC_TIMESERIES_CSV_TIMESTAMP_CELLS_H
#define CORVANE_SRC_TIMESERIES_CSV_TIMESTAMP_CELLS_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// The cells an export writes for the stored timestamps of one column under a date-time format,
// kept for the whole export so that each distinct timestamp is formatted and read back once,
// however far apart its rows are (a time series repeats every date under each element).
//
// What such a cache costs is mostly the memory it touches first, so it touches little: a text in
// a standard timestamp's shape packs into one integer (no string keys, no allocation per value),
// a slot holds only where its entry lies and half its key's hash (to pass other keys by without
// reading their entries), and entries are appended to chunks that never move, so growing copies
// the slots alone.
class TimestampCells {
public:
    // The key of a text shaped exactly "dddd-dd-ddTdd:dd:dd" or "dddd-dd-dd dd:dd:dd" (any
    // digits), different for every such text; nothing for any other text.
    static std::optional<uint64_t> key_of(std::string_view text);

    // The cell kept for `key`, if any; valid as long as this object.
    std::optional<std::string_view> find(uint64_t key) const;
    // Keeps `cell` for `key`, which has none yet; a cell over 255 bytes is not kept.
    void add(uint64_t key, std::string_view cell);

private:
    struct FreeBlock {
        void operator()(void* block) const { std::free(block); }
    };
    template <typename T>
    using Block = std::unique_ptr<T[], FreeBlock>;
    template <typename T>
    static Block<T> allocate(size_t count);

    // An entry is the key, the cell's length in one byte and the cell, in whole 8-byte units.
    static constexpr uint32_t units_per_chunk = uint32_t{1} << 18;
    static constexpr size_t max_chunks = UINT32_MAX / units_per_chunk;
    static constexpr uint64_t no_entry = UINT64_MAX;

    struct Chunk {
        Block<uint64_t> units;
        uint32_t used = 0;
        uint32_t capacity = 0;
    };

    static uint64_t hash(uint64_t key);
    const uint64_t* entry(uint32_t offset) const;
    void place(uint64_t key, uint32_t offset);
    void grow();

    // Per slot, the low half of its key's hash and the offset of its entry in units from the
    // first chunk's start; no_entry where empty.
    Block<uint64_t> slots_;
    int slot_bits_ = 0;
    size_t entries_ = 0;
    std::vector<Chunk> chunks_;
};

}  // namespace corvane

#endif
