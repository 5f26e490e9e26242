/*
 * Folds bytes given in pieces of any size into one 64-bit value that depends on the bytes and
 * their order, not on how they were cut. add() sends full 32-byte blocks to block() and keeps the
 * rest in m_tail, so fewer than 32 bytes wait there between calls. finish() mixes lanes, tail and
 * length in a local value and changes no state, so more bytes may be added after it.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

// A 64-bit checksum over a stream of bytes: four independent multiply-rotate lanes over 32-byte
// blocks, so that it runs at memory speed, then the lanes, the tail and the length mixed together.
class Checksum
{
public:
    void add(const char* data, size_t size)
    {
        m_length += size;
        if (m_tail_size > 0) {
            const size_t taken = std::min(size, sizeof(m_tail) - m_tail_size);
            std::memcpy(m_tail + m_tail_size, data, taken);
            m_tail_size += taken;
            data += taken;
            size -= taken;
            // Still no full block: returning here keeps the partial tail, which the copy at the
            // end would overwrite.
            if (m_tail_size < sizeof(m_tail))
                return;
            block(m_tail);
            m_tail_size = 0;
        }
        for (; size >= 32; data += 32, size -= 32)
            block(data);
        std::memcpy(m_tail, data, size);
        m_tail_size = size;
    }

    uint64_t finish() const
    {
        uint64_t hash =
            rotate(m_lanes[0], 1) + rotate(m_lanes[1], 7) + rotate(m_lanes[2], 12) + rotate(m_lanes[3], 18);
        for (size_t i = 0; i < m_tail_size; ++i)
            hash = rotate(hash ^ (uint8_t(m_tail[i]) * PRIME_5), 11) * PRIME_1;
        hash ^= m_length * PRIME_2;
        hash ^= hash >> 33;
        hash *= PRIME_2;
        hash ^= hash >> 29;
        hash *= PRIME_3;
        return hash ^ (hash >> 32);
    }

private:
    static constexpr uint64_t PRIME_1 = 0x9E3779B185EBCA87ULL;
    static constexpr uint64_t PRIME_2 = 0xC2B2AE3D27D4EB4FULL;
    static constexpr uint64_t PRIME_3 = 0x165667B19E3779F9ULL;
    static constexpr uint64_t PRIME_5 = 0x27D4EB2F165667C5ULL;
    // `bits` must lie between 1 and 63, since a shift by 64 is undefined.
    static uint64_t rotate(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

    void block(const char* data)
    {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t word;
            std::memcpy(&word, data + 8 * lane, 8);
            m_lanes[lane] = rotate(m_lanes[lane] + word * PRIME_2, 31) * PRIME_1;
        }
    }

    uint64_t m_lanes[4] = {PRIME_1 + PRIME_2, PRIME_2, 0, 0 - PRIME_1};
    char m_tail[32] = {};
    size_t m_tail_size = 0;
    uint64_t m_length = 0;
};
