// The input layout of the recording fuzzer: a recording directory packed into one byte string.
//
//   u8  number of image files (0 to 3)
//   u32 length of RecInfo.json, then its bytes
//   per image file: u32 length, then its bytes
//
// Lengths are little-endian and clipped to what is left of the input, so every byte string
// unpacks into some directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtof::fuzz {

struct PackedRecording {
    std::string info;
    std::vector<std::string> files;
};

inline PackedRecording unpack(const std::uint8_t* data, std::size_t size) {
    PackedRecording rec;
    std::size_t at = 0;
    const auto take = [&](std::size_t n) {
        n = std::min(n, size - at);
        std::string s(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return s;
    };
    const auto length = [&] {
        std::uint32_t v = 0;
        for (int i = 0; i < 4 && at < size; ++i) {
            v |= static_cast<std::uint32_t>(data[at++]) << (8 * i);
        }
        return v;
    };
    if (size == 0) {
        return rec;
    }
    const unsigned files = data[at++] % 4;
    rec.info = take(length());
    for (unsigned i = 0; i < files; ++i) {
        rec.files.push_back(take(length()));
    }
    return rec;
}

inline std::string pack(const PackedRecording& rec) {
    std::string out(1, static_cast<char>(rec.files.size()));
    const auto put = [&](const std::string& s) {
        const auto n = static_cast<std::uint32_t>(s.size());
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>((n >> (8 * i)) & 0xFF);
        }
        out += s;
    };
    put(rec.info);
    for (const std::string& f : rec.files) {
        put(f);
    }
    return out;
}

} // namespace qvtof::fuzz
