// Helpers shared by the fuzz targets: a reader over the fuzzer's bytes and
// a check that stops the run with a message when an invariant breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace kavrix::fuzz {

// Stops the run (a crash to the fuzzer, a failure to the replay) when an
// invariant does not hold.
#define KAVRIX_FUZZ_CHECK(condition, message)                                             \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "invariant broken: %s (%s:%d): %s\n", #condition, __FILE__,   \
                   __LINE__, std::string(message).c_str());                              \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

// Takes values off the front of the input; zeros once it is used up.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  bool Empty() const { return m_pos >= m_size; }
  std::size_t Left() const { return m_size - m_pos; }

  std::uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{Byte()} << (8 * i);
    return v;
  }

  // Up to n bytes (fewer when the input ends).
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    const std::size_t take = n < Left() ? n : Left();
    std::vector<std::uint8_t> out(m_data + m_pos, m_data + m_pos + take);
    m_pos += take;
    return out;
  }

  // A string of at most maxLength bytes: its length first, then its bytes.
  std::string String(std::size_t maxLength) {
    const std::size_t n = Byte() % (maxLength + 1);
    const auto bytes = Bytes(n);
    return std::string(bytes.begin(), bytes.end());
  }

  // Everything that is left.
  std::span<const std::uint8_t> Rest() {
    std::span<const std::uint8_t> rest(m_data + m_pos, Left());
    m_pos = m_size;
    return rest;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

}  // namespace kavrix::fuzz
