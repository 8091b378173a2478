// A set of 32-byte digests in one flat table.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "records/number.hpp"

namespace vostrel_core::records {

// Open-addressing set of 32-byte digests: the digests are uniform already,
// so their first bytes are the hash, and a slot costs the digest alone.
class DigestSet {
public:
    // True when the digest was new.
    bool insert(const Digest& d) {
        if (is_zero(d)) {
            bool fresh = !has_zero_;
            has_zero_ = true;
            return fresh;
        }
        if ((size_ + 1) * 8 > slots_.size() * 7) grow();
        if (!place(slots_, d)) return false;
        ++size_;
        return true;
    }
    bool contains(const Digest& d) const {
        if (is_zero(d)) return has_zero_;
        if (slots_.empty()) return false;
        std::uint64_t h;
        std::memcpy(&h, d.data(), sizeof h);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            if (is_zero(slots_[i])) return false;
            if (same(slots_[i], d)) return true;
        }
    }
    // Starts loading the slot where d's probe begins, so that an insert
    // issued a few digests later finds it in cache.
    void prefetch(const Digest& d) const {
        if (slots_.empty()) return;
        std::uint64_t h;
        std::memcpy(&h, d.data(), sizeof h);
        __builtin_prefetch(&slots_[h & (slots_.size() - 1)], 1);
    }
    std::size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
    // Room for `count` digests without growing.
    void reserve(std::size_t count) {
        std::size_t slots = slots_.empty() ? 1024 : slots_.size();
        while ((count + 1) * 8 > slots * 7) slots *= 2;
        if (slots > slots_.size()) rehash(slots);
    }

private:
    // Word compares inline, where operator== calls memcmp on every probe.
    static bool is_zero(const Digest& d) {
        std::uint64_t w[4];
        std::memcpy(w, d.data(), sizeof w);
        return (w[0] | w[1] | w[2] | w[3]) == 0;
    }
    static bool same(const Digest& a, const Digest& b) {
        std::uint64_t x[4], y[4];
        std::memcpy(x, a.data(), sizeof x);
        std::memcpy(y, b.data(), sizeof y);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
    }
    static bool place(std::vector<Digest>& slots, const Digest& d) {
        std::uint64_t h;
        std::memcpy(&h, d.data(), sizeof h);
        std::size_t mask = slots.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            if (is_zero(slots[i])) {
                slots[i] = d;
                return true;
            }
            if (same(slots[i], d)) return false;
        }
    }
    void grow() { rehash(slots_.empty() ? 1024 : slots_.size() * 2); }
    void rehash(std::size_t slots) {
        std::vector<Digest> bigger(slots);
        for (const auto& d : slots_)
            if (!is_zero(d)) place(bigger, d);
        slots_.swap(bigger);
    }

    std::vector<Digest> slots_;
    std::size_t size_ = 0;
    bool has_zero_ = false;
};

}  // namespace vostrel_core::records
