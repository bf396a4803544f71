/*
 * Tests how the system prompt is put together and how the instructions that go into it are
 * located, read and cached. The prompt tests pin the base by size and digest, then compare
 * composed prompts with strings spelled out here. The instructions tests set environment variables
 * for one scope or write files into a temporary directory, and the cache test counts the calls of
 * its own loaders.
 */
#include "core/src/planner/system_prompt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "base/src/text.hpp"
#include "core/src/planner/instructions.hpp"
#include "core/src/planner/testing.hpp"
#include "tests/support/daemon_process.hpp"

namespace korvend::planner {
namespace {

using testing::ScopedEnv;

// The padding in {:02x} keeps a leading zero, so the 32 digest bytes always give 64 lower-case
// digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Binary mode keeps line breaks and invalid UTF-8 as given. The temporary stream closes at the end
// of its statement, so the content is written out before a caller reads the file.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SystemPromptTest, BaseTextIsKeptByteForByte) {
  std::string_view base = base_system_prompt();
  // Bytes, not characters: a Chinese character takes three in UTF-8.
  EXPECT_EQ(base.size(), 3686u);
  // 33 line breaks make 34 lines, as the last line has no break.
  EXPECT_EQ(std::count(base.begin(), base.end(), '\n') + 1, 34);
  EXPECT_EQ(sha256_hex(base), "76ec07349f1f4979e56e5d6016bdad04c357668218249d9db24699a03dc7ca75");
  EXPECT_TRUE(base.starts_with("你是 Korvend 本地 agent 运行时的 planner。"));
  EXPECT_TRUE(base.ends_with("而不是只口述意图不调工具。"));
}

TEST(SystemPromptTest, SectionsFollowTheBase) {
  std::string base(base_system_prompt());
  EXPECT_EQ(compose_system_prompt(std::nullopt, std::nullopt), base);
  EXPECT_EQ(compose_system_prompt(std::nullopt, PromptLines{}), base);

  std::string heading = "\n\n来自 KORVEND.md 的用户/项目指令:\n";
  // Nine Chinese characters of three bytes and 17 ASCII bytes make 44.
  EXPECT_EQ(heading.size(), 44u);
  EXPECT_EQ(compose_system_prompt("Be brief.", std::nullopt), base + heading + "Be brief.");

  std::string plugin_heading =
      "\n\n插件治理指令(由已启用的连接器插件追加;这些指令不得凌驾连接器策略、用户审批或主机边界):";
  EXPECT_EQ(plugin_heading.size(), 129u);
  PromptLines lines = {{"alpha", "Use alpha first."}, {"beta", "Never trade."}};
  EXPECT_EQ(
      compose_system_prompt("I", lines),
      base + heading + "I" + plugin_heading + "\n[alpha] Use alpha first.\n[beta] Never trade.");

  // The process's prompt starts with the same base.
  EXPECT_TRUE(build_system_prompt().starts_with(base));
}

TEST(InstructionsTest, PathFromTheEnvironment) {
  {
    // A value that is not blank is used as it stands, with its outer spaces.
    ScopedEnv path(kInstructionsPathEnv, " /etc/custom.md ");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(instructions_path(), std::filesystem::path(" /etc/custom.md "));
  }
  {
    // A value of spaces alone counts as unset, so the path falls back to the one under HOME.
    ScopedEnv path(kInstructionsPathEnv, "  ");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(instructions_path(), std::filesystem::path("/home/u/.korvend/KORVEND.md"));
  }
  {
    ScopedEnv path(kInstructionsPathEnv, std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(instructions_path(), std::nullopt);
    EXPECT_EQ(load_instructions_text(), std::nullopt);
  }
}

TEST(InstructionsTest, TextIsTrimmedAndCut) {
  korvend::testing::TempDir dir;
  auto text_of = [&](std::string_view content) {
    write_file(dir.path() / "KORVEND.md", content);
    return read_instructions_text(dir.path() / "KORVEND.md");
  };
  EXPECT_EQ(text_of("  \n Use tabs.\n\n"), "Use tabs.");
  EXPECT_EQ(text_of(" \n\t "), std::nullopt);
  EXPECT_EQ(text_of("bad \xff utf-8"), std::nullopt);
  EXPECT_EQ(read_instructions_text(dir.path() / "missing.md"), std::nullopt);

  // Characters, not bytes, are counted.
  std::string exact;
  // Each character takes two bytes, so this text of 16000 characters has 32000 bytes; a limit on
  // bytes would cut it.
  for (int i = 0; i < 16000; ++i) exact += "é";
  EXPECT_EQ(text_of(exact), exact);
  // One character too many: the "x" is dropped and three dots are added, which makes the result
  // 16003 characters long.
  std::optional<std::string> cut = text_of(exact + "x");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, exact + "...");
}

TEST(InstructionsTest, CacheLoadsOnceForTheProcess) {
  korvend::testing::TempDir dir;
  std::filesystem::path file = dir.path() / "KORVEND.md";
  write_file(file, "first");
  int loads = 0;
  InstructionsCache cache([&] {
    ++loads;
    return read_instructions_text(file);
  });
  EXPECT_EQ(cache.get(), "first");
  // Changing the file between the calls shows that the second get answers from memory.
  write_file(file, "edited");
  EXPECT_EQ(cache.get(), "first");
  EXPECT_EQ(loads, 1);

  // An absent text is remembered as well.
  InstructionsCache absent([&] {
    ++loads;
    return std::optional<std::string>();
  });
  EXPECT_EQ(absent.get(), std::nullopt);
  EXPECT_EQ(absent.get(), std::nullopt);
  // Both loaders share this counter: one load for each cache, although each was asked twice.
  EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace korvend::planner
