// Loads and copies of short byte ranges that stay inside their buffers, for the word-at-a-time code of
// the text module and the JSON renderer. Internal. Portable: no instruction-set intrinsics.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnel::text {

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080ULL;

// Eight bytes read from `data` without alignment requirements, in the machine's byte order.
// REQUIRES: `data` points at eight readable bytes.
[[nodiscard]] inline std::uint64_t load_u64(const char* data) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, data, sizeof word);
  return word;
}

// Four bytes read from `data` as load_u64 reads eight.
// REQUIRES: `data` points at four readable bytes.
[[nodiscard]] inline std::uint32_t load_u32(const char* data) noexcept {
  std::uint32_t word = 0;
  std::memcpy(&word, data, sizeof word);
  return word;
}

// A word loaded from memory as a little-endian number: byte k of memory is byte k of the number.
template <class Word>
[[nodiscard]] constexpr Word little_endian(Word word) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return word;
  } else {
    return std::byteswap(word);
  }
}

// A word holding every byte of data[0, size) at least once and `filler` in every other byte, so that a
// test of every byte of the word tests every byte of the range. Reads only inside the range.
// REQUIRES: size < 8
[[nodiscard, gnu::always_inline]] inline std::uint64_t load_short(const char* data, std::size_t size,
                                                                  unsigned char filler) noexcept {
  if (size >= 4) {
    // Two overlapping halves cover bytes 0..size-1.
    return load_u32(data) | (std::uint64_t{load_u32(data + size - 4)} << 32U);
  }
  const std::uint64_t fill = kByteOnes * filler;
  if (size == 0) {
    return fill;
  }
  // Bytes 0, size/2 and size-1 cover a text of one to three bytes.
  const auto byte = [&](std::size_t at) { return std::uint64_t{static_cast<unsigned char>(data[at])}; };
  return (fill & ~std::uint64_t{0xFFFFFF}) | byte(0) | (byte(size / 2) << 8U) | (byte(size - 1) << 16U);
}

// Copies `text` to `out` and returns the end of the copy. Short texts are moved in at most two
// overlapping loads and stores, which read only inside `text` and write only inside the copy.
// REQUIRES: `out` has room for text.size() bytes.
[[gnu::always_inline]] inline char* copy_text(char* out, std::string_view text) noexcept {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size > 16) {
    std::memcpy(out, data, size);
  } else if (size >= 8) {
    const std::uint64_t head = load_u64(data);
    const std::uint64_t tail = load_u64(data + size - 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + size - 8, &tail, 8);
  } else if (size >= 4) {
    const std::uint32_t head = load_u32(data);
    const std::uint32_t tail = load_u32(data + size - 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + size - 4, &tail, 4);
  } else if (size > 0) {
    out[0] = data[0];
    out[size / 2] = data[size / 2];
    out[size - 1] = data[size - 1];
  }
  return out + size;
}

}  // namespace varnel::text
