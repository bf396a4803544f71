/*
 * Hashes the embedded vocabulary and the data file in the source tree separately against one
 * pinned SHA-256, so a failure shows which of the two differs. The file check runs only where the
 * environment names the source root.
 */
#include "core/src/tokens/cl100k_vocabulary.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace korvend::core {
namespace {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first, so 0x3a becomes "3a"; unsigned bytes keep the shifted index within
    // 0..15.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// The vocabulary converted from tiktoken 1.0.22 by scripts/convert-cl100k; the
// same digest tiktoken's own loader pins for cl100k_base.
constexpr std::string_view kVocabularySha256 =
    "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7";

TEST(Cl100kVocabulary, EmbeddedBytesAreThePinnedVocabulary) {
  const std::string_view text = cl100k_vocabulary_text();
  EXPECT_EQ(text.size(), 1681126u);
  // Ranks 0..100255 take one line each, so the last line must end in a line feed too.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100256);
  EXPECT_EQ(sha256_hex(text), kVocabularySha256);
}

TEST(Cl100kVocabulary, CommittedFileIsThePinnedVocabulary) {
  const char* root = std::getenv("KORVEND_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "KORVEND_SOURCE_DIR is not set";
  std::ifstream in(std::string(root) + "/data/cl100k_base.tiktoken", std::ios::binary);
  ASSERT_TRUE(in) << "cannot open data/cl100k_base.tiktoken";
  // Without the extra parentheses around the first iterator this would parse as a function
  // declaration.
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sha256_hex(file), kVocabularySha256);
}

}  // namespace
}  // namespace korvend::core
