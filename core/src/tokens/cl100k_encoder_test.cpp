#include "core/src/tokens/cl100k_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace korvend::core {
namespace {

using Ids = std::vector<std::uint32_t>;

struct Case {
  std::string text;
  Ids ids;
};

// Expected ids are those of the npm package tiktoken 1.0.22,
// get_encoding("cl100k_base").encode(text, "all").
TEST(Cl100kEncoder, EncodesLikeTheReferenceEncoder) {
  const std::vector<Case> cases = {
      {"", {}},
      {"hello world", {15339, 1917}},
      // Contractions in both cases, punctuation.
      {"Hello, World! It's a test; they'll see. I'M HERE, YOU'RE THERE.",
       {9906, 11, 4435, 0,     1102,  596, 264,   1296,  26,    814, 3358,
        1518, 13, 358,  28703, 19804, 11,  15334, 95253, 62207, 13}},
      {"The quick brown fox jumps over the lazy dog.\n\nA second paragraph follows here.",
       {791, 4062, 14198, 39935, 35308, 927, 279, 16053, 5679, 382, 32, 2132, 14646, 11263, 1618,
        13}},
      {"int main(int argc, char** argv) {\n    return argc > 1 ? 0 : 1;\n}\n",
       {396,   1925, 1577, 12107, 11,  1181, 334, 10424, 8,   341, 262, 471,
        12107, 871,  220,  16,    949, 220,  15,  551,   220, 16,  280, 534}},
      {"def f(x):\n\tif x:\n\t\treturn [i ** 2 for i in range(x)]\n",
       {755, 282,  2120, 997, 748, 865, 512, 197,  862,  510,
        72,  3146, 220,  17,  369, 602, 304, 2134, 2120, 5680}},
      {"你好，世界！这是一个测试。",
       {57668, 53901, 3922, 3574, 244, 98220, 6447, 44388, 21043, 48044, 82805, 1811}},
      {"こんにちは、世界。カタカナもあります。",
       {90115, 5486, 3574, 244, 98220, 1811, 71493, 47307, 71493, 96452, 32977, 57903, 33541,
        1811}},
      {"안녕하세요 세계", {31495, 230, 75265, 243, 92245, 28867, 116, 22783, 226}},
      {"I love 🍕 and 👩‍👩‍👧‍👦!",
       {40,  3021, 11410, 235,  243, 323, 62904, 102, 378,  235, 9468, 239,
        102, 378,  235,   9468, 239, 100, 378,   235, 9468, 239, 99,   0}},
      // Digits go in groups of at most three.
      {"1234567890", {4513, 10961, 16474, 15}},
      {"3.14159 and 12,345,678.90 and -0.5e10",
       {18,    13, 9335, 2946, 323, 220, 717, 11, 12901, 11,
        17458, 13, 1954, 323,  482, 15,  13,  20, 68,    605}},
      {"Arabic-Indic ٣٤٥٦٧ digits",
       {7098, 69391, 12, 1451, 292, 220, 149, 96, 149, 97, 149, 98, 149, 99, 149, 100, 19016}},
      // White-space runs: the last blank before a word stays with the word.
      {"a   b\t\t c\n\n\n  d   ", {64, 256, 293, 298, 272, 1432, 220, 294, 262}},
      {"     ", {415}},
      {"\r\n\r\n", {881}},
      {std::string("a\0b", 3), {64, 188, 65}},
      {"naïve café résumé Ångström",
       {3458, 38672, 588, 53050, 9517, 1264, 978, 80352, 983, 496, 86684}},
      {"Привет мир, Γειά σου κόσμε",
       {54745, 28089, 8341, 11562, 78746, 11, 85316, 31243, 30862, 75234, 48823, 73986, 72738,
        76295, 45028, 44223, 31243}},
      {"https://example.com/path?q=1&b=2#frag",
       {2485, 1129, 8858, 916, 52076, 44882, 28, 16, 5, 65, 28, 17, 2, 34298}},
      // Special tokens are allowed and count as one token each. The text
      // before one is split on its own, so the blank before it is not joined
      // to the "<|" that follows.
      {"<|endoftext|>", {100257}},
      {"hello <|endoftext|> world", {15339, 220, 100257, 1917}},
      {"a<|fim_prefix|>b<|fim_middle|>c<|fim_suffix|>d<|endofprompt|>",
       {64, 100258, 65, 100259, 66, 100260, 67, 100276}},
      {"<|endoftext", {27, 91, 8862, 728, 428}},
      {"<|<|endoftext|>|>", {27, 91, 100257, 91, 29}},
      {"<|ENDOFTEXT|>", {27, 91, 4794, 12766, 12998, 91, 29}},
  };
  const Cl100kEncoder& encoder = Cl100kEncoder::shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encoder.encode(c.text), c.ids);
    EXPECT_EQ(encoder.count_tokens(c.text), c.ids.size());
  }
}

std::uint32_t ids_digest(const Ids& ids) {
  std::uint32_t h = 0;
  for (std::uint32_t id : ids) h = h * 31 + id;
  return h;
}

// Pieces longer than a hundred-odd bytes take the heap-based merge; it must
// merge in exactly the reference order. Digests are h = h * 31 + id (mod 2^32)
// over the reference ids.
TEST(Cl100kEncoder, LongPiecesMergeInReferenceOrder) {
  struct LongCase {
    std::string text;
    std::size_t count;
    std::uint32_t digest;
  };
  const std::vector<LongCase> cases = {
      {std::string(1000, 'a'), 125, 1671190156u},
      {[] {
         std::string s;
         for (int i = 0; i < 700; ++i) s += "ab";
         return s;
       }(),
       700, 1508281216u},
      {std::string(1000, ' ') + "x", 10, 3800858481u},
  };
  const Cl100kEncoder& encoder = Cl100kEncoder::shared();
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 8) + "... of " + std::to_string(c.text.size()) + " bytes");
    const Ids ids = encoder.encode(c.text);
    EXPECT_EQ(ids.size(), c.count);
    EXPECT_EQ(ids_digest(ids), c.digest);
    EXPECT_EQ(encoder.count_tokens(c.text), c.count);
  }
}

// encode() cuts a piece between two characters beyond ASCII, the second of
// three or four bytes, where no token of the vocabulary crosses, and merges
// the parts apart. The tokens must be those of the whole piece's merge, also
// where a token of several such characters crosses (一个, します, 습니다, ——),
// where one would but the piece ends first, beside other classes and in
// ill-formed text.
TEST(Cl100kEncoder, CuttingPiecesGivesTheTokensOfTheWholePieces) {
  const Cl100kEncoder& encoder = Cl100kEncoder::shared();
  auto expect_same = [&](const std::string& text) {
    SCOPED_TRACE(testing::PrintToString(text));
    const Ids whole = encoder.encode_cutting(text, false);
    EXPECT_EQ(encoder.encode_cutting(text, true), whole);
    EXPECT_EQ(encoder.encode(text), whole);
    EXPECT_EQ(encoder.count_tokens(text), whole.size());
  };
  const std::vector<std::string> cases = {
      "这是一个测试",
      "用户名用户注意周期命周期生命周期函数",
      " 生命周期函数的用户",
      "生命周期函",  // the six-character token would go past the piece's end
      "命周期函数",  // and this one starts before the piece
      "そしてしかししましたしてした無しさん",
      "안녕하세요합니다습니다입니다있는있다",
      "수정 페이지 클래스하세요",
      "————————————————————",
      "──────♀♀──",
      "……………………”“…",
      "用户abc名中文English混合ñ日本é中",
      "Приветмир中文Γειά用户",
      "第123章，共4567页。",
      "（注意）「用户」、：；！？",
      "😀中文😀🍕🍕🍕👩‍👩‍👧‍👦用户",
      "สวัสดีครับภาษาไทย",
      "中 文  用户\n\n注意\t用户   \r\n",
      "中's 用户'll I'm用户 它'S",
      "\xff\xfe用户\xe4\xbd注意\xef\xbf\xbd\xef\xbf\xbd",
      std::string("用户") + '\0' + "注意",
      "<|endoftext|>用户<|endoftext|>一个",
  };
  for (const std::string& c : cases) expect_same(c);

  // Random texts of these units, cut at random places, so that tokens of
  // several characters often occur whole, in part, or at a piece's edge.
  const std::vector<std::string> units = {
      "的",   "一",     "个",     "是",       "测试", "用户", "名",     "生命周期函数",
      "注意", "周期",   "。",     "，",       "「",   "」",   "し",     "て",
      "ます", "ました", "そして", "カタカナ", "니다", "습",   "하세요", "한국어",
      "——",   "─",      "…",      "♀",        "😀",    "🍕",    "‍",    "ครับ",
      "ไทย",  "é",      "ñ",      "при",      "вет",  "a",    "Z",      "ab",
      "'s",   "'LL",    "7",      "42",       "1234", " ",    "  ",     "\n",
      "\t",   "\r\n",   "-",      "\"",       "\xe4", "\xbd", "\xff",
  };
  std::uint32_t state = 20261214;
  auto below = [&](std::size_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const std::size_t count = 1 + below(24);
    for (std::size_t u = 0; u < count; ++u) text += units[below(units.size())];
    const std::size_t from = below(4) == 0 ? below(text.size()) : 0;
    expect_same(text.substr(from));
  }
}

// Ill-formed UTF-8 reads as U+FFFD per maximal ill-formed subpart; the
// expected ids are the reference encoder's for the text with those
// replacements.
TEST(Cl100kEncoder, IllFormedUtf8EncodesAsReplacementCharacters) {
  const std::vector<Case> cases = {
      {"\xff", {5809}},                               // "\uFFFD"
      {"a\377b", {64, 5809, 65}},                     // "a\uFFFDb"
      {"\xed\xa0\x80", {58432}},                      // a surrogate: three subparts
      {"x\xe4\xbdy\xc0\xaf", {87, 5809, 88, 10178}},  // truncated, then overlong
      {"\xf0\x9f\x8d\377z", {10178, 89}},             // truncated four-byte sequence
  };
  const Cl100kEncoder& encoder = Cl100kEncoder::shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(encoder.encode(c.text), c.ids);
    EXPECT_EQ(encoder.count_tokens(c.text), c.ids.size());
  }
  // Arbitrary bytes, long pieces included, never crash and count like their
  // repaired text would.
  std::string noise;
  std::uint32_t state = 12345;
  for (int i = 0; i < 20000; ++i) {
    state = state * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(state >> 24));
  }
  noise += std::string(3000, '\xff');
  EXPECT_GT(encoder.count_tokens(noise), 0u);
}

// Each test runs in its own process, so this is the encoder's first use: the
// concurrent callers must all get the one encoder, built once.
TEST(Cl100kEncoder, ConcurrentFirstUseSharesOneEncoder) {
  constexpr int kThreads = 8;
  std::vector<const Cl100kEncoder*> seen(kThreads);
  std::vector<std::size_t> counts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &Cl100kEncoder::shared();
      counts[i] = seen[i]->count_tokens("hello world <|endoftext|>");
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(counts[i], 4u);
  }
}

}  // namespace
}  // namespace korvend::core
