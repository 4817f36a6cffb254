#include "network/CheckSum.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Ulmaro {

namespace {

constexpr uint64_t power(int exponent) {
    uint64_t result = 1;
    for (int i = 0; i < exponent; ++i) result *= 37;
    return result;
}

constexpr size_t kBlock = 64;

// The byte as a signed value, widened: plain char is unsigned on some machines.
inline uint64_t signedByte(const unsigned char* p) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(*p)));
}

#if defined(__SSE2__)

// Groups of four bytes are at most 128 * (37^3 + 37^2 + 37 + 1) away from 0;
// the bias makes them unsigned for the 32 x 32 bit products, and the block's
// share of it is taken off again at the end (everything is modulo 2^64).
constexpr uint32_t kBias = uint32_t{1} << 23;

constexpr uint64_t biasOfBlock() {
    const uint64_t perGroupOfEight = uint64_t{kBias} * power(4) + kBias;
    uint64_t total = 0;
    for (int k = 0; k < 8; ++k) total += perGroupOfEight * power(56 - 8 * k);
    return total;
}

// Sixteen bytes into two groups of eight, each the sum that its bytes give
// from 0, plus the bias.
inline __m128i groupsOfEight(const unsigned char* p) {
    // 16-bit lanes (37, 1), then (37^2, 1): pairs, then groups of four.
    const __m128i pairWeights = _mm_set1_epi32(0x00010025);
    const __m128i quadWeights = _mm_set1_epi32(0x00010559);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
    const __m128i high = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(low, pairWeights), _mm_madd_epi16(high, pairWeights));
    const __m128i quads = _mm_add_epi32(_mm_madd_epi16(pairs, quadWeights), _mm_set1_epi32(static_cast<int>(kBias)));
    const __m128i p4 = _mm_set1_epi32(static_cast<int>(power(4)));
    return _mm_add_epi64(_mm_mul_epu32(quads, p4), _mm_srli_epi64(quads, 32));
}

uint64_t addBlock(uint64_t sum, const unsigned char* p) {
    alignas(16) uint64_t groups[8];
    for (int part = 0; part < 4; ++part) {
        _mm_store_si128(reinterpret_cast<__m128i*>(groups + 2 * part), groupsOfEight(p + 16 * part));
    }
    return sum * power(64) + groups[0] * power(56) + groups[1] * power(48) + groups[2] * power(40) +
           groups[3] * power(32) + groups[4] * power(24) + groups[5] * power(16) + groups[6] * power(8) + groups[7] -
           biasOfBlock();
}

#else

// What eight bytes add to a sum that starts at 0.
inline uint64_t groupOfEight(const unsigned char* p) {
    return signedByte(p) * power(7) + signedByte(p + 1) * power(6) + signedByte(p + 2) * power(5) +
           signedByte(p + 3) * power(4) + signedByte(p + 4) * power(3) + signedByte(p + 5) * power(2) +
           signedByte(p + 6) * power(1) + signedByte(p + 7);
}

uint64_t addBlock(uint64_t sum, const unsigned char* p) {
    for (size_t i = 0; i < kBlock; i += 8) sum = sum * power(8) + groupOfEight(p + i);
    return sum;
}

#endif

}  // namespace

void CheckSum::add(const void* data, size_t count) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t sum = sum_;
    for (; count >= kBlock; p += kBlock, count -= kBlock) sum = addBlock(sum, p);
    for (; count > 0; ++p, --count) sum = sum * 37 + signedByte(p);
    sum_ = sum;
}

uint64_t CheckSum::of(const std::string& bytes) {
    CheckSum sum;
    sum.add(bytes.data(), bytes.size());
    return sum.value();
}

}  // namespace Ulmaro
