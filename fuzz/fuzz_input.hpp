// Helpers shared by the fuzz targets: the input as text, and the input cut
// into the chunks a streamed body arrives in.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The sanitizer runtime's allocation hooks, present under AddressSanitizer
// (the fuzz build); absent in the plain replay build.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));

namespace korvend::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory of the process's own under the temporary directory, removed
// at exit, for targets whose parser reads files.
inline const std::filesystem::path& scratch_dir() {
  // Never destroyed, so the exit handler can still read it.
  static const std::filesystem::path* const dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvend-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return new std::filesystem::path(pattern);
  }();
  return *dir;
}

// The first byte seeds the chunk sizes (1 to 64 bytes, or the whole rest
// when it is 0), so the fuzzer also explores lines and characters split
// between chunks; the rest of the input is the body.
inline std::vector<std::string_view> body_chunks(std::string_view input) {
  std::vector<std::string_view> chunks;
  if (input.empty()) return chunks;
  std::uint32_t state = static_cast<unsigned char>(input.front());
  std::string_view body = input.substr(1);
  if (state == 0) {
    chunks.push_back(body);
    return chunks;
  }
  while (!body.empty()) {
    state = state * 1103515245u + 12345u;
    std::size_t n = 1 + (state >> 16) % 64;
    if (n > body.size()) n = body.size();
    chunks.push_back(body.substr(0, n));
    body.remove_prefix(n);
  }
  return chunks;
}

// What one run may hold on the heap at its peak beyond what it started with:
// a fixed allowance (first-use tables such as the tokenizer's vocabulary)
// and a multiple of the input size. A parser that allocates more for an
// input (deep nesting, repetition, a count taken from the input) fails the
// run.
inline constexpr std::size_t kAllocationAllowance = 64u << 20;
inline constexpr std::size_t kAllocationPerInputByte = 256;

namespace detail {
inline std::atomic<long long> live_bytes{0};
inline std::atomic<long long> peak_bytes{0};
inline void on_malloc(const volatile void*, std::size_t n) {
  long long now = live_bytes.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
inline void on_free(const volatile void* p) {
  if (p != nullptr) live_bytes.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
}
}  // namespace detail

// Checks the bound over its own lifetime, one run of a target. A no-op
// without the sanitizer runtime.
class AllocationBound {
 public:
  explicit AllocationBound(std::size_t input_size) : input_size_(input_size) {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks != nullptr &&
        __sanitizer_get_allocated_size != nullptr &&
        __sanitizer_install_malloc_and_free_hooks(detail::on_malloc, detail::on_free) != 0;
    active_ = installed;
    start_ = detail::live_bytes.load();
    detail::peak_bytes.store(start_);
  }
  ~AllocationBound() {
    if (!active_) return;
    long long used = detail::peak_bytes.load() - start_;
    long long bound =
        static_cast<long long>(kAllocationAllowance + kAllocationPerInputByte * input_size_);
    if (used > bound) {
      std::fprintf(stderr, "allocation bound exceeded: %lld bytes at peak for %zu input bytes\n",
                   used, input_size_);
      std::abort();
    }
  }
  AllocationBound(const AllocationBound&) = delete;
  AllocationBound& operator=(const AllocationBound&) = delete;

 private:
  std::size_t input_size_;
  long long start_ = 0;
  bool active_ = false;
};

}  // namespace korvend::fuzz
