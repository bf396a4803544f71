// The heap one MCP listing at the bounds holds while the answer reader reads
// it, counted by this program's own operator new and delete.
//
// A test program of its own (korvend_tests builds every *_heap_test.cpp
// alone): replacing the allocation functions replaces them for the whole
// program, so no other test runs on them. Every form is replaced (plain,
// array, nothrow, aligned, sized), so whatever one form allocates the
// matching form frees, as the sanitizers require.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "base/src/json_writer.hpp"
#include "mcp/src/answer_reader.hpp"
#include "mcp/src/limits.hpp"
#include "mcp/src/tool.hpp"

namespace {

// The heap this thread holds while counting is on: what the code under
// measure allocates and frees, at its peak.
thread_local bool counting = false;
thread_local long long live_bytes = 0;
thread_local long long peak_bytes = 0;

void* counted(void* p) {
  if (p != nullptr && counting) {
    live_bytes += static_cast<long long>(malloc_usable_size(p));
    if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  }
  return p;
}

void* allocate(std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }

void* allocate(std::size_t size, std::align_val_t align) {
  auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  return counted(std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded));
}

void release(void* p) noexcept {
  if (p != nullptr && counting) live_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

template <class... Align>
void* allocate_or_throw(std::size_t size, Align... align) {
  void* p = allocate(size, align...);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_or_throw(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, align);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace korvend::mcp::answer_reader_heap_test {

using Json = nlohmann::json;

constexpr char kName[] = "P / s";
const Json kListRequest = {{"jsonrpc", "2.0"}, {"id", "req-1"}, {"method", "tools/list"}};

// A listing of `count` tools whose input schemas have `properties` members
// each, padded by their descriptions to about `bytes` in all.
std::string listing(size_t count, size_t properties, size_t bytes) {
  Json schema = {{"type", "object"}, {"properties", Json::object()}};
  for (size_t p = 0; p < properties; ++p) {
    schema["properties"]["p" + std::to_string(p)] = {{"type", "string"}};
  }
  Json tools = Json::array();
  for (size_t i = 0; i < count; ++i) {
    tools.push_back({{"name", "tool_" + std::to_string(i)}, {"inputSchema", schema}});
  }
  Json answer = {{"jsonrpc", "2.0"}, {"id", "req-1"}, {"result", {{"tools", tools}}}};
  size_t unpadded = json::compact(answer).size();
  size_t padding = bytes > unpadded ? (bytes - unpadded) / count : 0;
  for (Json& tool : answer["result"]["tools"]) {
    tool["description"] = std::string(padding > 20 ? padding - 20 : 0, 'd');
  }
  return json::compact(answer);
}

// The heap the calling thread holds at the peak of `work`, in bytes.
template <class Work>
long long peak_heap_of(Work&& work) {
  live_bytes = peak_bytes = 0;
  counting = true;
  work();
  counting = false;
  return peak_bytes;
}

// The heap held at the peak of reading one listing at the bounds (the body
// arriving in 64 KiB chunks, then the tools read from it), beside the
// reference: the listing's text and one tree parsed from it. A listing is
// held as its text, then as its tree, never with a copy of either; what the
// tree costs per byte depends on its shape (a tree of many small values
// costs more), and the value bound caps it.
TEST(McpAnswerReaderTest, AListingAtTheBoundsIsHeldOnce) {
  const struct {
    const char* what;
    size_t properties;
    double per_byte;  // the most heap per byte of the answer
  } cases[] = {
      {"long descriptions", 1, 2.5},
      {"many small schema members", 120, 12},
  };
  for (const auto& c : cases) {
    std::string body = listing(kMaxListedTools, c.properties, kMaxListingBytes - 4096);
    ASSERT_LE(body.size(), kMaxListingBytes);
    long long tree = peak_heap_of([&] { Json parsed = Json::parse(body); });
    size_t tools = 0;
    long long peak = peak_heap_of([&] {
      McpAnswerReader reader(kName, McpExchange::kRequest, kListRequest, nullptr);
      reader.head(200, {{"content-type", "application/json"}});
      for (size_t at = 0; at < body.size(); at += 64 * 1024) {
        reader.feed(std::string_view(body).substr(at, 64 * 1024));
      }
      Result<Json> result = reader.finish({});
      Result<std::vector<McpTool>> listed =
          result ? parse_tools_list_result(std::move(*result)) : std::unexpected(result.error());
      tools = listed ? listed->size() : 0;
    });
    EXPECT_EQ(tools, kMaxListedTools) << c.what;
    double reference = static_cast<double>(body.size()) + static_cast<double>(tree);
    EXPECT_LE(static_cast<double>(peak), reference * 1.1)
        << c.what << ": the text and one tree hold " << reference << " bytes";
    double per_byte = static_cast<double>(peak) / static_cast<double>(body.size());
    EXPECT_LE(per_byte, c.per_byte) << c.what << ": " << body.size() << " bytes";
    std::printf("%s: %zu bytes, peak heap %.1f MB (%.2f per byte), text and one tree %.1f MB\n",
                c.what, body.size(), peak / 1048576.0, per_byte, reference / 1048576.0);
  }
}

}  // namespace korvend::mcp::answer_reader_heap_test
