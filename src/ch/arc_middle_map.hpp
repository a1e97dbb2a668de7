#pragma once
// The hierarchy's map from arc key (tail << 32) | head to the middle node of the lightest arc with
// that tail and head. A road hierarchy has about two keys per graph arc and the map is read far
// less often than it is held, so it is two flat arrays sorted by key (12 bytes an entry) instead
// of a hash table (about 40): the position of a key doubles as a dense id of its entry.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace tarvik {

class ArcMiddleMap {
public:
    using Entry = std::pair<std::uint64_t, std::uint32_t>;

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Entry;

        // An entry is made on access, so `->` hands out a copy that lives for the expression.
        struct Arrow {
            Entry entry;
            const Entry* operator->() const { return &entry; }
        };

        const_iterator() = default;
        Entry operator*() const { return {map_->keys_[at_], map_->middles_[at_]}; }
        Arrow operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }
        // Position of the entry: entries are numbered 0 .. size() - 1 in key order.
        std::size_t index() const { return at_; }

    private:
        friend class ArcMiddleMap;
        const_iterator(const ArcMiddleMap* map, std::size_t at) : map_(map), at_(at) {}
        const ArcMiddleMap* map_ = nullptr;
        std::size_t at_ = 0;
    };

    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, keys_.size()}; }
    const_iterator find(std::uint64_t key) const;

    std::uint64_t key_at(std::size_t i) const { return keys_[i]; }
    std::uint32_t middle_at(std::size_t i) const { return middles_[i]; }

    // Filling: append entries in any order, then finish() once before the first lookup. Of the
    // entries appended under one key the last one stays.
    void reserve(std::size_t count) {
        keys_.reserve(count);
        middles_.reserve(count);
    }
    void append(std::uint64_t key, std::uint32_t middle) {
        keys_.push_back(key);
        middles_.push_back(middle);
    }
    void finish();
    void clear() {
        std::vector<std::uint64_t>().swap(keys_);
        std::vector<std::uint32_t>().swap(middles_);
    }

private:
    void keep_last_of_equal_keys();  // of sorted entries

    std::vector<std::uint64_t> keys_;  // strictly increasing once finished
    std::vector<std::uint32_t> middles_;
};

}  // namespace tarvik
