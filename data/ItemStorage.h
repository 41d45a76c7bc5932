#pragma once
// Compact storage for the fields every data item carries. A gateway holds tens of
// thousands of items, most with a fixed-size value of at most 8 bytes and a short
// description, so these keep short contents in place and only longer ones in a buffer
// of their own: a std::vector of 8 bytes costs 24 bytes plus a 32-byte heap block, a
// std::string 32 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vexo {

// The byte image of an item: up to 12 bytes (every fixed-size type) in place, longer
// images (texts, arrays) on the heap. 16 bytes. Not thread-safe (the item's lock
// guards it).
class ItemImage {
public:
    ItemImage() = default;
    ~ItemImage() { release(); }
    ItemImage(const ItemImage&) = delete;
    ItemImage& operator=(const ItemImage&) = delete;

    std::size_t size() const { return length; }
    bool empty() const { return length == 0; }
    const uint8_t* data() const { return onHeap() ? heapBuffer() : bytes; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + length; }
    uint8_t operator[](std::size_t i) const { return data()[i]; }

    // Replaces the image with n bytes from `from` (which must not point into it).
    void assign(const void* from, std::size_t n);
    void assign(const std::vector<uint8_t>& v) { assign(v.data(), v.size()); }
    bool equals(const void* other, std::size_t n) const {
        return n == length && (n == 0 || std::memcmp(data(), other, n) == 0);
    }
    bool operator==(const std::vector<uint8_t>& v) const { return equals(v.data(), v.size()); }
    std::vector<uint8_t> toVector() const { return std::vector<uint8_t>(begin(), end()); }

private:
    static constexpr std::size_t kInPlace = 12;
    // On the heap, bytes holds the capacity (4 bytes) and the buffer's address.
    bool onHeap() const { return length > kInPlace; }
    uint8_t* heapBuffer() const {
        uint8_t* p;
        std::memcpy(&p, bytes + 4, sizeof p);
        return p;
    }
    uint32_t heapCapacity() const {
        uint32_t c;
        std::memcpy(&c, bytes, sizeof c);
        return c;
    }
    void release() noexcept;

    uint32_t length = 0;
    uint8_t bytes[kInPlace] = {};
};

// A text of up to 15 bytes in place, longer on the heap. 16 bytes.
class CompactText {
public:
    CompactText() { bytes[kLast] = 0; }
    explicit CompactText(const std::string& s) : CompactText() { assign(s); }
    ~CompactText() { release(); }
    CompactText(const CompactText&) = delete;
    CompactText& operator=(const CompactText&) = delete;

    void assign(const std::string& s);
    std::string str() const;
    std::size_t size() const;

private:
    static constexpr std::size_t kLast = 15;
    static constexpr unsigned char kOnHeap = 0xFF;
    // In place: the text, its length in the last byte. On the heap: the address of a
    // buffer holding the length (a size_t) and then the text.
    bool onHeap() const { return static_cast<unsigned char>(bytes[kLast]) == kOnHeap; }
    char* heapBuffer() const {
        char* p;
        std::memcpy(&p, bytes, sizeof p);
        return p;
    }
    const char* text() const { return onHeap() ? heapBuffer() + sizeof(std::size_t) : bytes; }
    void release() noexcept;

    char bytes[16];
};

}  // namespace vexo
