// The cl100k_base byte-pair encoder: the split pattern on PCRE2 (UTF, UCP,
// JIT) followed by rank-ordered byte-pair merges over the embedded vocabulary,
// with every special token allowed (each occurrence is one token). A piece of
// the split is merged in parts where it can be cut between two characters
// with no token across (a run of CJK letters, mostly into its characters),
// which gives the same tokens as its merge whole.
//
// There is one encoder per process. shared() builds it on first use; callers
// that arrive during the build wait for it. It is never destroyed, and after
// the build it is read-only, so any number of threads may use it at once.
//
// Text that is not well-formed UTF-8 is read as if each ill-formed subpart were
// U+FFFD, the character a lossy decoder would put there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace korvend::core {

class Cl100kEncoder {
 public:
  static const Cl100kEncoder& shared();

  Cl100kEncoder(const Cl100kEncoder&) = delete;
  Cl100kEncoder& operator=(const Cl100kEncoder&) = delete;
  ~Cl100kEncoder();

  // The number of tokens encode() would return, without building the list.
  std::size_t count_tokens(std::string_view text) const;
  // The token ids of the text.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  // The same ids, found with (cut = true, as encode() does) or without cutting
  // a piece of the split where no token of the vocabulary crosses (the
  // byte-pair merge of the whole piece): for the tests that compare the two.
  std::vector<std::uint32_t> encode_cutting(std::string_view text, bool cut) const;

  // The vocabulary lookup and the compiled pattern; defined where they are
  // used.
  struct Tables;

 private:
  explicit Cl100kEncoder(std::unique_ptr<const Tables> tables);

  std::unique_ptr<const Tables> tables_;
};

}  // namespace korvend::core
