// Memory search over synthetic memories, beside SQLite FTS5 and OpenBLAS.
//
//   memory_search_bench [N,...]   (default 1000,10000,100000)
//
// Each entry holds about 25 words drawn from a 5,000-word vocabulary by a
// Zipf law (one word in twenty is CJK) and two tags; each query is three
// words drawn from the 200 most frequent. For each N it prints, from one run:
//   - the start-up indexing of the entries' tokens (done once, before the
//     daemon serves);
//   - lexical search_memory per query (p50 and p90), and the FTS5 reference
//     over the same texts: `SELECT rowid FROM t WHERE t MATCH ? ORDER BY
//     bm25(t) LIMIT 10`, prepared once, in an in-memory database;
//   - how long the memory lock is held per search (the ranking under it);
//   - with a 384-float vector per entry: the hybrid ranking's time beyond
//     the lexical one, beside cblas_sgemv over the same N x 384 matrix on one
//     thread, the three taken in turn for each query (and sgemv on
//     OpenBLAS's default threads after them, for comparison).
// Each ratio is followed by its goal line (bench/goal_line.hpp), met or NOT
// met, for every N: lexical search_memory at most 1.5 x FTS5, the hybrid
// ranking's extra at most 1.3 x single-thread sgemv (medians).
#include <cblas.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "bench/goal_line.hpp"
#include "core/src/memory/ranking.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/config/data_dir.hpp"
#include "daemon/src/memory/search.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/startup/build_app_state.hpp"
#include "daemon/src/state.hpp"

extern "C" void openblas_set_num_threads(int);
extern "C" int openblas_get_num_threads(void);

namespace {

namespace fs = std::filesystem;
using namespace korvend;
using Clock = std::chrono::steady_clock;

constexpr size_t kVocabulary = 5000;
constexpr size_t kWordsPerEntry = 25;
constexpr size_t kQueryPool = 200;
constexpr size_t kQueries = 300;
constexpr size_t kDimensions = 384;
constexpr double kFts5Goal = 1.5;
constexpr double kSgemvGoal = 1.3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "memory_search_bench: %s\n", what.c_str());
  std::exit(1);
}

// Pseudo-words: syllables for most ranks, two CJK characters for every
// twentieth, so frequent and rare words of both kinds exist.
std::vector<std::string> make_vocabulary() {
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pu",
                             "da", "fe", "gi", "ho", "ju", "be", "co", "wy", "xa", "qu"};
  std::vector<std::string> words;
  for (size_t i = 0; i < kVocabulary; ++i) {
    if (i % 20 == 7) {
      char32_t a = 0x4E00 + static_cast<char32_t>((i * 37) % 20000);
      char32_t b = 0x4E00 + static_cast<char32_t>((i * 91 + 13) % 20000);
      std::string w;
      for (char32_t c : {a, b}) {
        w += static_cast<char>(0xE0 | (c >> 12));
        w += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        w += static_cast<char>(0x80 | (c & 0x3F));
      }
      words.push_back(w);
      continue;
    }
    std::string w;
    size_t n = i + 1;
    do {
      w += syllables[n % 20];
      n /= 20;
    } while (n > 0);
    words.push_back(w);
  }
  return words;
}

class Zipf {
 public:
  explicit Zipf(size_t n) : cdf_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
    for (double& c : cdf_) c /= sum;
  }
  size_t draw(std::mt19937_64& rng) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

struct Corpus {
  std::vector<memory::MemoryEntry> entries;
  std::vector<std::string> queries;
};

Corpus make_corpus(size_t n, const std::vector<std::string>& vocabulary, std::mt19937_64& rng) {
  Zipf zipf(vocabulary.size());
  Corpus corpus;
  const int64_t now = now_ms();
  for (size_t i = 0; i < n; ++i) {
    memory::MemoryEntry e;
    e.id = "mem-" + std::to_string(i);
    e.namespace_ = "default";
    const size_t words = kWordsPerEntry - 3 + rng() % 7;
    for (size_t w = 0; w < words; ++w) {
      if (w > 0) e.content += ' ';
      e.content += vocabulary[zipf.draw(rng)];
    }
    e.tags = {"tag" + std::to_string(rng() % 40), "topic" + std::to_string(rng() % 300)};
    std::sort(e.tags.begin(), e.tags.end());
    e.metadata = nlohmann::json::object();
    e.created_at_ms = now - static_cast<int64_t>(rng() % (90LL * 86'400'000));
    corpus.entries.push_back(std::move(e));
  }
  for (size_t q = 0; q < kQueries; ++q) {
    std::string text;
    for (int w = 0; w < 3; ++w) text += (w ? " " : "") + vocabulary[rng() % kQueryPool];
    corpus.queries.push_back(std::move(text));
  }
  return corpus;
}

struct Stats {
  double p50_us, p90_us;
};
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Stats fts5(const Corpus& corpus) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("sqlite open");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  };
  exec("CREATE VIRTUAL TABLE t USING fts5(content, tags)");
  exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, content, tags) VALUES (?1, ?2, ?3)", -1, &insert,
                     nullptr);
  for (size_t i = 0; i < corpus.entries.size(); ++i) {
    const memory::MemoryEntry& e = corpus.entries[i];
    std::string tags = e.tags[0] + " " + e.tags[1];
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(insert, 2, e.content.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, tags.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec("COMMIT");
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10", -1,
                         &query, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  std::vector<double> us;
  for (const std::string& q : corpus.queries) {
    auto t0 = Clock::now();
    sqlite3_bind_text(query, 1, q.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(query) == SQLITE_ROW) {
    }
    sqlite3_reset(query);
    us.push_back(micros(Clock::now() - t0));
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return stats(us);
}

std::vector<float> unit_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDimensions);
  float sum = 0;
  for (float& x : v) {
    x = normal(rng);
    sum += x * x;
  }
  for (float& x : v) x /= std::sqrt(sum);
  return v;
}

void run(size_t n, Runtime& runtime) {
  std::mt19937_64 rng(42 + n);
  Corpus corpus = make_corpus(n, make_vocabulary(), rng);
  fs::path dir = fs::temp_directory_path() / ("korvend-memory-bench-" + std::to_string(n));
  daemon::AppState state = daemon::build_app_state(
      dir / "plugins", nullptr, daemon::data_paths(dir), std::nullopt, settings::AgentSettings{});
  double index_ms = 0;
  {
    auto store = state.memory->try_lock();
    (*store)->entries = corpus.entries;
    auto t0 = Clock::now();
    (*store)->index.catch_up((*store)->entries);
    index_ms = micros(Clock::now() - t0) / 1000;
  }
  auto query_of = [](const std::string& text) {
    memory::MemorySearchQuery q;
    q.query = text;
    return q;
  };

  // search_memory as the agent side calls it (no embedder: lexical), and the
  // ranking it runs under the lock.
  std::vector<double> search_us, lock_us;
  auto body = [&]() -> boost::asio::awaitable<void> {
    for (const std::string& text : corpus.queries) {
      auto t0 = Clock::now();
      std::vector<memory::MemoryHit> hits = co_await daemon::search_memory(state, query_of(text));
      search_us.push_back(micros(Clock::now() - t0));
      if (hits.empty()) die("a query found nothing");
    }
    for (const std::string& text : corpus.queries) {
      auto store = co_await state.memory->lock();
      auto t0 = Clock::now();
      [[maybe_unused]] auto hits = memory::rank_memory_lexical(*store, query_of(text), now_ms());
      lock_us.push_back(micros(Clock::now() - t0));
    }
  };
  runtime.block_on(body());
  Stats search = stats(search_us);
  Stats lock = stats(lock_us);
  Stats reference = fts5(corpus);

  // The hybrid ranking with a vector for every entry, against sgemv.
  std::vector<float> matrix(n * kDimensions);
  std::vector<std::vector<float>> queries;
  {
    auto store = state.memory->try_lock();
    for (size_t i = 0; i < n; ++i) {
      std::vector<float> v = unit_vector(rng);
      std::copy(v.begin(), v.end(), matrix.begin() + static_cast<std::ptrdiff_t>(i * kDimensions));
      (*store)->embeddings.set(corpus.entries[i].id, std::move(v));
    }
  }
  for (size_t q = 0; q < corpus.queries.size(); ++q) queries.push_back(unit_vector(rng));
  // Query by query in turn: the lexical ranking, the hybrid one and sgemv
  // on one thread, so all three meet the same load and the same caches.
  std::vector<double> lexical_us, hybrid_us, sgemv_us;
  std::vector<float> y(n);
  auto sgemv = [&](const std::vector<float>& x) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), kDimensions, 1.0f, matrix.data(),
                kDimensions, x.data(), 1, 0.0f, y.data(), 1);
  };
  const int default_threads = openblas_get_num_threads();
  openblas_set_num_threads(1);
  {
    auto store = state.memory->try_lock();
    const int64_t now = now_ms();
    for (size_t q = 0; q < corpus.queries.size(); ++q) {
      auto t0 = Clock::now();
      [[maybe_unused]] auto lexical =
          memory::rank_memory_lexical(**store, query_of(corpus.queries[q]), now);
      auto t1 = Clock::now();
      auto hybrid =
          memory::rank_memory_hybrid(**store, query_of(corpus.queries[q]), queries[q], now);
      auto t2 = Clock::now();
      sgemv(queries[q]);
      auto t3 = Clock::now();
      if (hybrid.empty()) die("a hybrid query found nothing");
      lexical_us.push_back(micros(t1 - t0));
      hybrid_us.push_back(micros(t2 - t1));
      sgemv_us.push_back(micros(t3 - t2));
    }
  }
  // OpenBLAS's default threads, for comparison only, after the others: its
  // idle threads keep spinning for a while.
  openblas_set_num_threads(default_threads);
  std::vector<double> threaded_us;
  for (const std::vector<float>& x : queries) {
    auto t0 = Clock::now();
    sgemv(x);
    threaded_us.push_back(micros(Clock::now() - t0));
  }
  const Stats hybrid = stats(hybrid_us), lexical = stats(lexical_us);
  const Stats sgemv_one = stats(sgemv_us), sgemv_default = stats(threaded_us);
  const double extra = hybrid.p50_us - lexical.p50_us;
  const double fts5_ratio = search.p50_us / reference.p50_us;
  const double sgemv_ratio = extra / sgemv_one.p50_us;

  std::printf("N = %zu (index built once at start-up: %.1f ms)\n", n, index_ms);
  std::printf("  lexical search_memory  p50 %9.1f us  p90 %9.1f us\n", search.p50_us,
              search.p90_us);
  std::printf("  SQLite FTS5 bm25 top10 p50 %9.1f us  p90 %9.1f us   ratio p50 %.2f\n",
              reference.p50_us, reference.p90_us, fts5_ratio);
  std::printf("  memory lock held       p50 %9.1f us  p90 %9.1f us\n", lock.p50_us, lock.p90_us);
  std::printf(
      "  hybrid ranking         p50 %9.1f us  (lexical ranking p50 %.1f us, extra %.1f us)\n",
      hybrid.p50_us, lexical.p50_us, extra);
  std::printf("  cblas_sgemv 1 thread   p50 %9.1f us   ratio extra/sgemv %.2f\n", sgemv_one.p50_us,
              sgemv_ratio);
  std::printf("  cblas_sgemv %d threads  p50 %9.1f us\n", default_threads, sgemv_default.p50_us);
  const std::string memories = ", " + std::to_string(n) + " memories,";
  bench::goal_at_most("lexical search_memory p50" + memories, fts5_ratio, kFts5Goal,
                      {.unit = "x", .reference = "SQLite FTS5's"});
  bench::goal_at_most("hybrid ranking's extra p50" + memories, sgemv_ratio, kSgemvGoal,
                      {.unit = "x", .reference = "single-thread cblas_sgemv's"});
  std::fflush(stdout);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {1000, 10000, 100000};
  if (argc > 1) {
    sizes.clear();
    std::string list = argv[1];
    for (size_t start = 0; start < list.size();) {
      size_t comma = list.find(',', start);
      sizes.push_back(std::stoul(list.substr(start, comma - start)));
      start = comma == std::string::npos ? list.size() : comma + 1;
    }
  }
  Runtime runtime;
  for (size_t n : sizes) run(n, runtime);
  return 0;
}
