// A sequence of plain records in chunks of a fixed size that never move, for the lists that
// hold one record a file.
//
// A growing array is copied as it grows, and for a moment held twice, where the scan holds the
// most; a std::deque never moves its elements, but keeps them in blocks of half a kilobyte,
// each with the allocator's own few bytes, and a block that it gives back stays with the
// allocator, a hole that only a record of that block's size can fill. Chunks here are large
// enough to be mapped from the system each on its own (on Linux, past the threshold that
// SetUpPlatform sets): a chunk that is given back goes back to the system at once, and the
// pages of the last chunk that no record has reached yet take no memory at all.
#ifndef SORVANE_BASE_CHUNKED_LIST_H_
#define SORVANE_BASE_CHUNKED_LIST_H_

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/failure.h"

template <typename T>
class ChunkedList {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "records are moved by their bytes and never destroyed one by one");

public:
    // 8,192 records of 48 bytes: 384 KiB, past the threshold for mapping a block on its own.
    static constexpr size_t CHUNK = 8192;

    template <typename Element>
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::remove_const_t<Element>;
        using difference_type = std::ptrdiff_t;
        using pointer = Element*;
        using reference = Element&;

        Iterator() = default;
        Iterator(const ChunkedList* list, size_t at) : list_(list), at_(at) {}
        // An iterator is also one over records it may only read.
        template <typename Other, std::enable_if_t<std::is_same<const Other, Element>::value &&
                                                       !std::is_const<Other>::value, int> = 0>
        Iterator(const Iterator<Other>& other) : list_(other.list_), at_(other.at_) {}

        reference operator*() const { return const_cast<reference>((*list_)[at_]); }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }
        Iterator& operator++() { ++at_; return *this; }
        Iterator operator++(int) { Iterator was = *this; ++at_; return was; }
        Iterator& operator--() { --at_; return *this; }
        Iterator operator--(int) { Iterator was = *this; --at_; return was; }
        Iterator& operator+=(difference_type n) { at_ += n; return *this; }
        Iterator& operator-=(difference_type n) { at_ -= n; return *this; }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) {
            return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
        friend bool operator!=(const Iterator& a, const Iterator& b) { return a.at_ != b.at_; }
        friend bool operator<(const Iterator& a, const Iterator& b) { return a.at_ < b.at_; }
        friend bool operator>(const Iterator& a, const Iterator& b) { return a.at_ > b.at_; }
        friend bool operator<=(const Iterator& a, const Iterator& b) { return a.at_ <= b.at_; }
        friend bool operator>=(const Iterator& a, const Iterator& b) { return a.at_ >= b.at_; }

    private:
        template <typename>
        friend class Iterator;
        const ChunkedList* list_ = nullptr;
        size_t at_ = 0;
    };
    using iterator = Iterator<T>;
    using const_iterator = Iterator<const T>;

    ChunkedList() = default;
    ChunkedList(std::initializer_list<T> records) { for (const T& record : records) push_back(record); }
    ChunkedList(const ChunkedList& other) { for (const T& record : other) push_back(record); }
    ChunkedList(ChunkedList&& other) noexcept { swap(other); }
    ChunkedList& operator=(ChunkedList other) noexcept { swap(other); return *this; }

    size_t size() const { return end_ - begin_; }
    bool empty() const { return end_ == begin_; }
    T& operator[](size_t i) { return Place(begin_ + i); }
    const T& operator[](size_t i) const { return Place(begin_ + i); }
    T& front() { return (*this)[0]; }
    T& back() { return (*this)[size() - 1]; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size()}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    void push_back(const T& record) {
        if (end_ == chunks_.size() * CHUNK) {
            chunks_.emplace_back(spare_ ? spare_.release() : static_cast<T*>(::operator new(CHUNK * sizeof(T))));
        }
        new (&Place(end_)) T(record);
        ++end_;
    }

    // Drops the first record; a chunk goes back as soon as its last record is dropped, but for
    // one, kept for the next push_back: a list that records go round, from its front to its
    // back, then takes no fresh memory, whose every page would fault in. shrink_to_fit gives
    // that one back.
    void pop_front() {
        ++begin_;
        if (begin_ == end_) {
            clear();
        } else if (begin_ % CHUNK == 0) {
            if (!spare_) spare_ = std::move(chunks_[begin_ / CHUNK - 1]);
            chunks_[begin_ / CHUNK - 1].reset();
        }
    }

    void shrink_to_fit() { spare_.reset(); }

    // Drops the records from `first` to the end, and the chunks that no record is left in.
    // REQUIRES: last == end(); the lists are only ever cut at their end.
    iterator erase(const_iterator first, const_iterator last) {
        REQUIRES(last == const_iterator(end()));
        end_ = begin_ + (first - const_iterator(begin()));
        if (empty()) {
            clear();
        } else {
            chunks_.resize((end_ + CHUNK - 1) / CHUNK);
        }
        return end();
    }

    void clear() {
        chunks_.clear();
        chunks_.shrink_to_fit();
        spare_.reset();
        begin_ = end_ = 0;
    }

    void swap(ChunkedList& other) noexcept {
        chunks_.swap(other.chunks_);
        spare_.swap(other.spare_);
        std::swap(begin_, other.begin_);
        std::swap(end_, other.end_);
    }

private:
    struct GiveBack {
        void operator()(T* chunk) const { ::operator delete(chunk); }
    };

    T& Place(size_t at) const { return chunks_[at / CHUNK].get()[at % CHUNK]; }

    std::vector<std::unique_ptr<T, GiveBack>> chunks_;
    std::unique_ptr<T, GiveBack> spare_;  // an emptied chunk, for the next one that push_back needs
    size_t begin_ = 0;  // where the first record lies, counted from the start of the first chunk
    size_t end_ = 0;
};

#endif  // SORVANE_BASE_CHUNKED_LIST_H_
