#include "core/src/tokens/cl100k_vocabulary.hpp"

// The build passes the path of data/cl100k_base.tiktoken, relative to the
// directory the compiler runs in, and makes this object depend on it. .incbin
// keeps the 1.6 MB out of the compiler: the assembler copies the bytes, which
// costs next to nothing in build time.
#ifndef KORVEND_CL100K_VOCABULARY_PATH
#error "KORVEND_CL100K_VOCABULARY_PATH must name data/cl100k_base.tiktoken"
#endif

asm(R"(
  .pushsection .rodata.korvend_cl100k_vocabulary, "a", @progbits
  .balign 16
  .local korvend_cl100k_vocabulary_begin
  .type korvend_cl100k_vocabulary_begin, @object
korvend_cl100k_vocabulary_begin:
  .incbin ")" KORVEND_CL100K_VOCABULARY_PATH R"("
  .local korvend_cl100k_vocabulary_end
korvend_cl100k_vocabulary_end:
  .size korvend_cl100k_vocabulary_begin, korvend_cl100k_vocabulary_end - korvend_cl100k_vocabulary_begin
  .popsection
)");

extern "C" const char korvend_cl100k_vocabulary_begin[];
extern "C" const char korvend_cl100k_vocabulary_end[];

namespace korvend::core {

std::string_view cl100k_vocabulary_text() {
  return std::string_view(korvend_cl100k_vocabulary_begin,
                          korvend_cl100k_vocabulary_end - korvend_cl100k_vocabulary_begin);
}

}  // namespace korvend::core
