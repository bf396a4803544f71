/*
 * Narrows a large capability catalog to the ones a query points at, and leaves a catalog within
 * the limit untouched. A lower-cased copy of names and descriptions is searched first for the
 * whole query and, only if that finds nothing, for each of its terms. The hits are folded to one
 * record per tool, or widened to everything when there are none, then sorted, cut and moved out.
 */
#include "core/src/planner/capability_selection.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "base/src/text.hpp"
#include "core/src/memory/search_tokens.hpp"

namespace korvend::planner {

namespace {

using records::Capability;

// Hyphen and underscore count as word characters, so `buy_stock` stays one term instead of
// splitting in two.
bool is_term_char(char32_t c) {
  if (c == '-' || c == '_') return true;
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(u)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The pieces of `text` as characters (each one UTF-8 sequence).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t length = text::decode_utf8(text).length;
    out.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

bool by_key(const Capability& a, const Capability& b) {
  return std::tie(a.connector_id, a.tool_name, a.id) < std::tie(b.connector_id, b.tool_name, b.id);
}

// Lower-cased tool names and descriptions, made once per selection.
struct Haystack {
  std::vector<std::string> names;
  std::vector<std::string> descriptions;

  explicit Haystack(const std::vector<Capability>& capabilities) {
    for (const Capability& c : capabilities) {
      names.push_back(core::unicode_lower(c.tool_name));
      descriptions.push_back(core::unicode_lower(c.description));
    }
  }

  // Marks the capabilities matching `needle`; true when there was one.
  bool match(std::string_view needle, std::vector<bool>& hits) const {
    // An empty needle must stop here: `find` would report it at position 0 of each string and mark
    // the whole catalog.
    std::string lowered = core::unicode_lower(text::trim(needle));
    if (lowered.empty()) return false;
    bool any = false;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i].find(lowered) != std::string::npos ||
          descriptions[i].find(lowered) != std::string::npos) {
        hits[i] = true;
        any = true;
      }
    }
    return any;
  }
};

}  // namespace

std::vector<std::string> capability_query_terms(std::string_view query) {
  std::vector<std::string> terms;
  auto add_piece = [&](std::string_view piece) {
    piece = text::trim(piece);
    if (piece.empty()) return;
    if (is_ascii(piece)) {
      if (piece.size() >= 3) terms.emplace_back(piece);
      return;
    }
    std::vector<std::string_view> chars = characters(piece);
    if (chars.size() >= 2) terms.emplace_back(piece);
    // Four characters give 1 whole word, 3 pairs and 2 triples. A two-character word appears
    // twice, which only repeats a search.
    for (size_t width : {size_t{2}, size_t{3}}) {
      for (size_t start = 0; start + width <= chars.size(); ++start) {
        // The views are adjacent slices of one buffer, so a run spans from the first one's start
        // to the last one's end.
        const char* begin = chars[start].data();
        const char* end = chars[start + width - 1].data() + chars[start + width - 1].size();
        terms.emplace_back(begin, end);
      }
    }
  };
  size_t piece_start = 0;
  std::string_view rest = query;
  size_t offset = 0;
  while (!rest.empty()) {
    text::Decoded d = text::decode_utf8(rest);
    // For `BUY AAPL, go` the space at byte 3 closes [0,3) and the comma at 8 closes [4,8); the
    // space at 9 closes an empty piece, which is dropped. Undecodable bytes separate words too.
    if (!d.valid || !is_term_char(d.value)) {
      add_piece(query.substr(piece_start, offset - piece_start));
      piece_start = offset + d.length;
    }
    offset += d.length;
    rest.remove_prefix(d.length);
  }
  // The last word has no separator behind it. After a trailing separator the start equals the
  // query's size, which `substr` accepts and turns into an empty piece.
  add_piece(query.substr(piece_start));
  return terms;
}

std::vector<Capability> select_planner_capabilities(std::vector<Capability> capabilities,
                                                    std::string_view query) {
  if (capabilities.size() <= kMaxPlannerCapabilities) return capabilities;

  Haystack haystack(capabilities);
  std::vector<bool> hits(capabilities.size(), false);
  if (!haystack.match(query, hits)) {
    for (const std::string& term : capability_query_terms(query)) haystack.match(term, hits);
  }

  // Each match stands for the first capability of its connector and tool;
  // repeats (from several terms, or several capabilities of one tool) are
  // taken once, which is what sorting and dropping neighbours would leave.
  std::map<std::pair<std::string_view, std::string_view>, size_t> first_of_tool;
  for (size_t i = 0; i < capabilities.size(); ++i) {
    // `try_emplace` keeps the earliest index. The keys are views into `capabilities`, so its
    // strings must not be moved while the map is in use.
    first_of_tool.try_emplace({capabilities[i].connector_id, capabilities[i].tool_name}, i);
  }
  std::vector<bool> chosen(capabilities.size(), false);
  for (size_t i = 0; i < capabilities.size(); ++i) {
    if (!hits[i]) continue;
    // The record chosen may not be the one that matched: a hit on a tool's second record selects
    // its first.
    chosen[first_of_tool.at({capabilities[i].connector_id, capabilities[i].tool_name})] = true;
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < capabilities.size(); ++i) {
    if (chosen[i]) order.push_back(i);
  }
  // Nothing matched: the whole catalog is the choice.
  if (order.empty()) {
    order.resize(capabilities.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return by_key(capabilities[a], capabilities[b]); });
  // Cutting after the sort makes the key order, not the catalog position, decide what is kept.
  if (order.size() > kMaxPlannerCapabilities) order.resize(kMaxPlannerCapabilities);

  std::vector<Capability> selected;
  selected.reserve(order.size());
  for (size_t i : order) selected.push_back(std::move(capabilities[i]));  // each index once
  return selected;
}

std::string last_user_text(const std::vector<chat::SessionMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == chat::MessageRole::kUser) return it->text;
  }
  return "";
}

}  // namespace korvend::planner
