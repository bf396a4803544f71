/*
 * Chooses a handler for each request and runs it inside the registered layers. Registration splits
 * a pattern into segments once; dispatch splits the request path the same way, picks the best
 * entry, and only then looks at the method. Whatever results, a handler call or a 404 or 405
 * answer, becomes the innermost step of a pipeline, so layers see refusals as well. Dispatch keeps
 * pointers into the table while its coroutine is suspended, so the table must not change while
 * requests are running.
 */
#include "daemon/src/http/router.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/src/text.hpp"

namespace korvend::http {

namespace {

struct Segment {
  bool capture = false;
  std::string text;  // fixed text, or the capture's name
};

struct PathEntry {
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<std::pair<std::string, RouteHandler>> methods;  // registration order
  std::vector<Layer> layers;                                  // innermost first
  bool has_captures = false;
};

// Pattern and reason are printed with explicit lengths because a string_view need not end in a
// NUL.
[[noreturn]] void bad_route(std::string_view why, std::string_view pattern) {
  std::fprintf(stderr, "korvend: invalid route %.*s: %.*s\n", int(pattern.size()), pattern.data(),
               int(why.size()), why.data());
  std::abort();
}

// Returns views into the caller's string, which must outlive them. Empty segments are kept, so
// "/health/" gives "health" and "" and does not match "/health", while "/" gives no segments at
// all.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::optional<std::string> out = text::percent_decode(segment);
  if (!out || !text::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

struct Router::Impl {
  std::vector<PathEntry> paths;
  std::vector<Layer> fallback_layers;  // for the 404 answer
  std::vector<Layer> outer_layers;     // wrap_all, innermost first

  // Compares the pattern text, so "/a/{x}" and "/a/{y}" are separate entries although they match
  // the same paths.
  PathEntry* find_pattern(std::string_view pattern) {
    for (auto& p : paths) {
      if (p.pattern == pattern) return &p;
    }
    return nullptr;
  }

  // The best entry for a path: among entries that match, a fixed segment
  // wins over a capture at the first place where they differ.
  const PathEntry* match(const std::vector<std::string_view>& segs) const {
    const PathEntry* best = nullptr;
    for (const auto& p : paths) {
      if (p.segments.size() != segs.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < segs.size() && ok; ++i) {
        const Segment& s = p.segments[i];
        // Fixed text is compared with the segment as sent, without percent-decoding. A capture
        // refuses an empty segment, so "/api/sessions//stream" finds no route.
        ok = s.capture ? !segs[i].empty() : s.text == segs[i];
      }
      if (!ok) continue;
      if (best == nullptr) {
        best = &p;
        continue;
      }
      for (size_t i = 0; i < segs.size(); ++i) {
        bool a = p.segments[i].capture;
        bool b = best->segments[i].capture;
        // Only the first difference counts. Entries that never differ in kind leave the earlier
        // registration in place.
        if (a != b) {
          if (!a) best = &p;
          break;
        }
      }
    }
    return best;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(std::string_view method, std::string_view pattern, RouteHandler handler) {
  if (pattern.empty() || pattern.front() != '/') bad_route("must begin with '/'", pattern);
  PathEntry* entry = impl_->find_pattern(pattern);
  if (entry == nullptr) {
    PathEntry fresh;
    fresh.pattern = std::string(pattern);
    for (std::string_view seg : split_path(pattern)) {
      if (seg.empty()) bad_route("empty segment", pattern);
      Segment s;
      if (seg.front() == '{') {
        // The shortest capture is three characters, such as "{a}"; "{}" has no name and is
        // refused.
        if (seg.back() != '}' || seg.size() < 3) bad_route("malformed capture", pattern);
        s.capture = true;
        s.text = std::string(seg.substr(1, seg.size() - 2));
        fresh.has_captures = true;
      } else {
        s.text = std::string(seg);
      }
      fresh.segments.push_back(std::move(s));
    }
    impl_->paths.push_back(std::move(fresh));
    entry = &impl_->paths.back();
  } else if (!entry->layers.empty()) {
    // A method added now would fall under layers that were meant only for the routes registered
    // before them.
    bad_route("methods cannot be added to a wrapped path", pattern);
  }
  for (const auto& [m, h] : entry->methods) {
    if (m == method) bad_route("duplicate method", pattern);
  }
  entry->methods.emplace_back(std::string(method), std::move(handler));
}

void Router::wrap_existing(Layer layer) {
  // Appending makes the newest layer the outermost of its entry. An entry's 405 answer passes
  // through these same layers; only the 404, which has no entry, needs the separate fallback list.
  for (auto& p : impl_->paths) p.layers.push_back(layer);
  impl_->fallback_layers.push_back(std::move(layer));
}

void Router::wrap_all(Layer layer) { impl_->outer_layers.push_back(std::move(layer)); }

std::vector<std::string> Router::patterns(std::string_view method) const {
  std::vector<std::string> out;
  for (const auto& p : impl_->paths) {
    for (const auto& [m, h] : p.methods) {
      if (m == method) out.push_back(p.pattern);
    }
  }
  return out;
}

namespace {

// The layers one request passes through, outermost first, around its
// answer. The `next` each layer is given calls the following step; the steps
// live as long as the dispatching coroutine, so a `next` holds only two
// pointers and costs no allocation.
class Pipeline {
 public:
  // `entry_layers` and `outer_layers` innermost first, as registered; the
  // outer ones wrap the entry's.
  Pipeline(Next inner, const std::vector<Layer>& entry_layers,
           const std::vector<Layer>& outer_layers)
      : inner_(std::move(inner)) {
    // Both lists are walked backwards to get outermost first: with one outer layer O and entry
    // layers A then B, the order becomes O, B, A. Pointers are stored, so the router's vectors
    // must stay in place while the pipeline runs.
    for (auto it = outer_layers.rbegin(); it != outer_layers.rend(); ++it) layers_.push_back(&*it);
    for (auto it = entry_layers.rbegin(); it != entry_layers.rend(); ++it) layers_.push_back(&*it);
    nexts_.reserve(layers_.size());
    for (size_t i = 0; i < layers_.size(); ++i) {
      // Captures `this`, which is why the class cannot be copied: a copy's steps would still call
      // into the old object.
      nexts_.emplace_back([this, i](Request& req) { return step(i + 1, req); });
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Layer i receives the `next` that calls step i + 1, and the index past the last layer reaches
  // the inner step. A layer that answers without calling its `next` keeps everything further in
  // from running.
  boost::asio::awaitable<Response> step(size_t i, Request& req) const {
    if (i == layers_.size()) return inner_(req);
    return (*layers_[i])(req, nexts_[i]);
  }

 private:
  Next inner_;
  std::vector<const Layer*> layers_;
  std::vector<Next> nexts_;
};

std::string allow_header(const PathEntry& entry) {
  std::string out;
  for (const auto& [m, h] : entry.methods) {
    if (!out.empty()) out += ",";
    out += m;
    if (m == "GET") out += ",HEAD";
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Response> Router::dispatch(Request request) const {
  std::vector<std::string_view> segs = split_path(request.path());
  // The path is settled before the method. DELETE on "/api/sessions/incomplete" therefore gets a
  // 405 if that fixed path has only GET, even where "/api/sessions/{id}" accepts DELETE.
  const PathEntry* entry = impl_->match(segs);

  Next inner;
  const std::vector<Layer>* entry_layers = &impl_->fallback_layers;
  if (entry == nullptr) {
    inner = [](Request&) -> boost::asio::awaitable<Response> { co_return Response::empty(404); };
  } else {
    entry_layers = &entry->layers;
    const RouteHandler* handler = nullptr;
    for (const auto& [m, h] : entry->methods) {
      if (m == request.method || (request.method == "HEAD" && m == "GET")) {
        handler = &h;
        // A GET handler is only a provisional choice for HEAD; the search goes on in case HEAD has
        // a handler of its own.
        if (m == request.method) break;
      }
    }
    if (handler == nullptr) {
      std::string allow = allow_header(*entry);
      // Copies the list, since the local string is gone by the time the pipeline runs this step.
      inner = [allow](Request&) -> boost::asio::awaitable<Response> {
        Response r = Response::empty(405);
        r.headers.emplace_back("allow", allow);
        co_return r;
      };
    } else {
      inner = [entry, handler](Request& req) -> boost::asio::awaitable<Response> {
        Captures captures;
        if (entry->has_captures) {
          std::vector<std::string_view> parts = split_path(req.path());
          for (size_t i = 0; i < entry->segments.size(); ++i) {
            if (!entry->segments[i].capture) continue;
            // Decoding follows the split, so "t%2F1" stays one segment and is captured as "t/1". A
            // failure answers 400 from inside the layers, so a layer that refuses the request
            // answers first.
            std::optional<std::string> value = percent_decode_segment(parts[i]);
            if (!value) {
              co_return Response::text(400, "Invalid URL: Cannot parse `" +
                                                entry->segments[i].text + "` with value `" +
                                                std::string(parts[i]) + "` to a `String`");
            }
            captures.emplace(entry->segments[i].text, std::move(*value));
          }
        }
        co_return co_await (*handler)(req, captures);
      };
    }
  }
  const Pipeline pipeline(std::move(inner), *entry_layers, impl_->outer_layers);
  // Awaited here so that the pipeline and the request, both held by this coroutine, outlive every
  // step that refers to them.
  co_return co_await pipeline.step(0, request);
}

}  // namespace korvend::http
