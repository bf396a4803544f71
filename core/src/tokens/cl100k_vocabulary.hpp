// The cl100k_base vocabulary, embedded into the binary at build time so the
// daemon does not depend on the source tree at run time. The text is the
// committed data/cl100k_base.tiktoken byte for byte: one "<base64 bytes>
// <rank>" line per rank, ranks 0..100255 in order. Immutable; safe from any
// thread.
#pragma once

#include <string_view>

namespace korvend::core {

std::string_view cl100k_vocabulary_text();

}  // namespace korvend::core
