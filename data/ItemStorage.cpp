/*
 * Moves item contents between in-place bytes and a heap buffer as their length changes. The length
 * field of ItemImage and the last byte of CompactText tell which form is in use, so release() must
 * run before either is overwritten.
 */
#include "data/ItemStorage.h"

#include <limits>
#include <new>
#include <stdexcept>

namespace vexo {

void ItemImage::release() noexcept {
    if (onHeap()) delete[] heapBuffer();
}

void ItemImage::assign(const void* from, std::size_t n) {
    if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("item image too large");
    if (n <= kInPlace) {
        release();
        length = static_cast<uint32_t>(n);
        if (n) std::memcpy(bytes, from, n);
        return;
    }
    // A buffer is reused while it is large enough: going from 40 to 20 bytes keeps the capacity of
    // 40, and 12 or fewer frees it.
    if (onHeap() && heapCapacity() >= n) {
        std::memcpy(heapBuffer(), from, n);
        length = static_cast<uint32_t>(n);
        return;
    }
    // Allocated before the old buffer is released, so a failed allocation leaves the image
    // unchanged.
    auto* buffer = new uint8_t[n];
    std::memcpy(buffer, from, n);
    release();
    const auto capacity = static_cast<uint32_t>(n);
    std::memcpy(bytes, &capacity, sizeof capacity);
    std::memcpy(bytes + 4, &buffer, sizeof buffer);
    length = static_cast<uint32_t>(n);
}

void CompactText::release() noexcept {
    if (onHeap()) delete[] heapBuffer();
}

std::size_t CompactText::size() const {
    if (!onHeap()) return static_cast<unsigned char>(bytes[kLast]);
    std::size_t n;
    std::memcpy(&n, heapBuffer(), sizeof n);
    return n;
}

void CompactText::assign(const std::string& s) {
    // Lengths in place are 0..15, so the last byte cannot be mistaken for the heap mark.
    if (s.size() <= kLast) {
        release();
        if (!s.empty()) std::memcpy(bytes, s.data(), s.size());
        bytes[kLast] = static_cast<char>(s.size());
        return;
    }
    char* buffer = new char[sizeof(std::size_t) + s.size()];
    const std::size_t n = s.size();
    std::memcpy(buffer, &n, sizeof n);
    std::memcpy(buffer + sizeof n, s.data(), n);
    release();
    std::memcpy(bytes, &buffer, sizeof buffer);
    bytes[kLast] = static_cast<char>(kOnHeap);
}

std::string CompactText::str() const { return std::string(text(), size()); }

}  // namespace vexo
