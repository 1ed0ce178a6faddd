// Reads typed values from a fuzzer's byte string; past the end every read gives 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return i_ >= n_; }
    size_t left() const { return n_ - i_; }
    uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
    uint32_t word() {
        uint32_t w = 0;
        for (int b = 0; b < 4; ++b) w |= static_cast<uint32_t>(byte()) << (8 * b);
        return w;
    }
    float sample() {
        const uint32_t w = word();
        float f;
        std::memcpy(&f, &w, sizeof f);
        return f;
    }
    // Up to max bytes as text.
    std::string text(size_t max) {
        const size_t k = byte() % (max + 1);
        std::string s;
        for (size_t j = 0; j < k && !empty(); ++j) s.push_back(static_cast<char>(byte()));
        return s;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t i_ = 0;
};

}  // namespace fuzz
