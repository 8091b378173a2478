#include "records/canonical.hpp"

#include <algorithm>

#include "records/number.hpp"

namespace vostrel_core::records {
namespace {

void append_size(std::string& out, std::uint64_t n) {
    char bytes[8];
    for (int i = 7; i >= 0; --i, n >>= 8) bytes[i] = static_cast<char>(n & 0xFF);
    out.append(bytes, 8);
}

}  // namespace

void CanonicalEncoder::reset(std::string_view prefix) {
    out_.assign(prefix);
    base_ = prefix.size();
    frames_.clear();
    members_.clear();
}

void CanonicalEncoder::element() {
    if (!frames_.empty() && out_[frames_.back().header] == 'a') ++frames_.back().count;
}

void CanonicalEncoder::open(char type) {
    element();
    frames_.push_back(Frame{out_.size(), 0, members_.size()});
    out_.push_back(type);
    out_.append(8, '\0');  // the count, once it is known
}

void CanonicalEncoder::put_size(std::size_t at, std::uint64_t n) {
    for (int i = 7; i >= 0; --i, n >>= 8) out_[at + static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
}

json::Refusal CanonicalEncoder::on_null() {
    element();
    out_.push_back('n');
    return {};
}

json::Refusal CanonicalEncoder::on_bool(bool value) {
    element();
    out_.push_back(value ? 't' : 'f');
    return {};
}

json::Refusal CanonicalEncoder::on_number(std::string_view text) {
    element();
    out_.push_back('d');
    out_.append(canonical_number(text));
    return {};
}

json::Refusal CanonicalEncoder::on_string(std::string_view text) {
    element();
    out_.push_back('s');
    append_size(out_, text.size());
    out_.append(text);
    return {};
}

json::Refusal CanonicalEncoder::begin_array() {
    open('a');
    return {};
}

json::Refusal CanonicalEncoder::end_array() {
    put_size(frames_.back().header + 1, frames_.back().count);
    frames_.pop_back();
    return {};
}

json::Refusal CanonicalEncoder::begin_object() {
    open('o');
    return {};
}

json::Refusal CanonicalEncoder::on_key(std::string_view key) {
    members_.push_back(Member{out_.size(), key.size()});
    append_size(out_, key.size());
    out_.append(key);
    return {};
}

json::Refusal CanonicalEncoder::end_object() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const std::size_t first = frame.first_member, end = members_.size();
    bool ascending = true;
    for (std::size_t i = first + 1; i < end && ascending; ++i)
        ascending = key_of(members_[i - 1]) < key_of(members_[i]);
    const std::size_t count = ascending ? end - first : reorder(first, end);
    put_size(frame.header + 1, count);
    members_.resize(first);
    return {};
}

// Rewrites the members in name order, of a repeated name the last one only,
// as a parsed value holds them; returns how many are kept.
std::size_t CanonicalEncoder::reorder(std::size_t first, std::size_t end) {
    order_.clear();
    for (std::size_t i = first; i < end; ++i) order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return key_of(members_[a]) < key_of(members_[b]); });
    auto member_end = [&](std::size_t i) { return i + 1 < end ? members_[i + 1].begin : out_.size(); };
    const std::size_t start = members_[first].begin;
    // The members are rewritten after what precedes them: when they are the
    // larger part (a record's own members), that part is copied instead and
    // the buffers traded.
    const bool whole = start <= out_.size() - start;
    if (whole)
        moved_.assign(out_, 0, start);
    else
        moved_.clear();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < order_.size(); ++k) {
        // Of equal names the stable sort keeps file order: the last one wins.
        if (k + 1 < order_.size() && key_of(members_[order_[k]]) == key_of(members_[order_[k + 1]])) continue;
        const Member& m = members_[order_[k]];
        ++kept;
        moved_.append(out_, m.begin, member_end(order_[k]) - m.begin);
    }
    if (whole) {
        out_.swap(moved_);
    } else {
        out_.resize(start);
        out_.append(moved_);
    }
    return kept;
}

}  // namespace vostrel_core::records
