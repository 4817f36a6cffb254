/*
 * Makes and reads gzip data for tests. gzipped compresses a string into one gzip member with a
 * single deflate call. contentOf reads a file through zlib's gz reader, which also passes plain
 * files through as they are, and returns "" when the file cannot be opened. isGzip checks for the
 * two gzip magic bytes.
 */
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

namespace UlmaroTest {

// One gzip member holding the content. For test programs that link zlib.
inline std::string gzipped(const std::string& content) {
    z_stream stream{};
    // Window bits of 15 plus 16 ask zlib for a gzip header and trailer instead of a zlib wrapper.
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives a worst case, and the 64 spare bytes leave room for the gzip framing, so
    // the one Z_FINISH call can end the stream.
    std::string out(deflateBound(&stream, content.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Trims the buffer to the bytes deflate actually wrote.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// What a file holds, decompressed when it is gzip.
inline std::string contentOf(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    std::string content;
    char block[65536];
    int n = 0;
    while (in != nullptr && (n = gzread(in, block, sizeof block)) > 0) content.append(block, static_cast<size_t>(n));
    if (in != nullptr) gzclose(in);
    return content;
}

inline bool isGzip(const std::string& bytes) { return bytes.size() >= 2 && bytes.substr(0, 2) == "\x1F\x8B"; }

}  // namespace UlmaroTest
