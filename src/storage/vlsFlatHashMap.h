// An open-addressing hash map for the storage's hot lookup caches (the GUID
// maps, the set of live wrappers): one flat table whose slots carry their
// own in-use mark, so a lookup of a table that is not in cache costs one
// miss (not a bucket and a node, nor a mark array and a slot array), and an
// insert or erase allocates nothing unless the table grows.
//
// The subset of std::unordered_map the callers use: find/end, operator[],
// erase by key or by iterator, count, size, clear, and a walk of the keys. An iterator points at a
// slot (first, second); any insert or erase may move slots, so no iterator
// is kept across one. Linear probing with backward-shift erase: no
// tombstones, so a long-lived map that churns never slows down. The table is
// at most half full. Growth throws std::bad_alloc and then leaves the map
// as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace vls_storage {

template <class K, class V, class Hash = std::hash<K>>
class FlatHashMap {
public:
    struct Slot {
        K first{};
        V second{};

    private:
        friend class FlatHashMap;
        bool used = false;
    };
    using iterator = Slot*;

    FlatHashMap() = default;
    FlatHashMap(const FlatHashMap&) = delete;
    FlatHashMap& operator=(const FlatHashMap&) = delete;

    iterator end() const noexcept { return nullptr; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    iterator find(const K& key) const noexcept {
        if (size_ == 0) return nullptr;
        for (size_t i = Home(key);; i = (i + 1) & mask_) {
            if (!slots_[i].used) return nullptr;
            if (slots_[i].first == key) return &slots_[i];
        }
    }
    size_t count(const K& key) const noexcept { return find(key) ? 1 : 0; }

    V& operator[](const K& key) {
        if (iterator hit = find(key)) return hit->second;
        const K copy = key;  // `key` may live in a slot that growing moves
        if ((size_ + 1) * 2 > Capacity()) Grow();
        size_t i = Home(copy);
        while (slots_[i].used) i = (i + 1) & mask_;
        slots_[i].used = true;
        slots_[i].first = copy;
        slots_[i].second = V{};
        ++size_;
        return slots_[i].second;
    }

    size_t erase(K key) noexcept {
        iterator hit = find(key);
        if (!hit) return 0;
        erase(hit);
        return 1;
    }

    void erase(iterator it) noexcept {
        size_t hole = static_cast<size_t>(it - slots_.get());
        slots_[hole].used = false;
        --size_;
        // Pull back every later entry of the cluster that may sit in the
        // hole, so that no probe sequence is cut short.
        for (size_t j = (hole + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
            const size_t home = Home(slots_[j].first);
            if (((j - home) & mask_) >= ((j - hole) & mask_)) {
                slots_[hole] = std::move(slots_[j]);
                slots_[j].used = false;
                hole = j;
            }
        }
    }

    // A large table goes, so that a map emptied after a big load gives its
    // memory back; a small one is kept.
    // Calls f(key) for every key held; f must not insert or erase.
    template <class F>
    void ForEachKey(F&& f) const {
        for (size_t i = 0; i < Capacity(); ++i)
            if (slots_[i].used) f(slots_[i].first);
    }

    void clear() noexcept {
        if (Capacity() > kKeptCapacity) {
            slots_.reset();
            mask_ = 0;
        } else {
            for (size_t i = 0; i < Capacity(); ++i) slots_[i].used = false;
        }
        size_ = 0;
    }

private:
    static constexpr size_t kFirstCapacity = 16;
    static constexpr size_t kKeptCapacity = 1024;

    size_t Capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }
    size_t Home(const K& key) const noexcept {
        // The multiply spreads hashes whose low bits repeat (ids, pointers).
        const uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h ^ (h >> 32)) & mask_;
    }

    void Grow() {
        const size_t capacity = Capacity() ? Capacity() * 2 : kFirstCapacity;
        std::unique_ptr<Slot[]> slots(new Slot[capacity]);
        std::swap(slots, slots_);
        const size_t old = mask_ + 1;
        mask_ = capacity - 1;
        if (!slots) return;
        for (size_t k = 0; k < old; ++k) {
            if (!slots[k].used) continue;
            size_t i = Home(slots[k].first);
            while (slots_[i].used) i = (i + 1) & mask_;
            slots_[i] = std::move(slots[k]);
        }
    }

    std::unique_ptr<Slot[]> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
};

}  // namespace vls_storage
