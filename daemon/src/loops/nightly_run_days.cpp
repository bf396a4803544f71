/*
 * Carries the last start day of nightly jobs between a map and a JSON file. Reading turns each
 * member's text into a date through the strict parser; writing formats each date in the
 * zero-padded form that parser accepts, so written days with four-digit years read back unchanged.
 * Both directions derive the file's path from the data directory and put it at the front of their
 * error messages.
 */
#include "daemon/src/loops/nightly_run_days.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/src/fs.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::daemon {

std::filesystem::path nightly_jobs_path(const std::filesystem::path& data_dir) {
  return data_dir / kNightlyJobsFileName;
}

std::string local_date_text(LocalDate date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::optional<LocalDate> parse_local_date(std::string_view text) {
  // Fixing the length and both dashes first keeps every index used below in bounds.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&text](std::size_t from, std::size_t length) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = from; i < from + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      // At most four digits are read, so the value stays at or below 9999 and cannot overflow.
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  std::optional<unsigned> year = number(0, 4);
  std::optional<unsigned> month = number(5, 2);
  std::optional<unsigned> day = number(8, 2);
  // The day is not checked against the month's length: "2026-02-31" passes, "2026-13-01" does not.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
    return std::nullopt;
  }
  return LocalDate{static_cast<int>(*year), *month, *day};
}

Result<NightlyRunDays> read_nightly_run_days(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = nightly_jobs_path(data_dir);
  Result<std::optional<std::string>> text = fs::read_file_text_if_exists(path);
  if (!text) return failf("{}: {}", path.string(), text.error().message());
  NightlyRunDays days;
  // The outer result holds a read failure, the inner optional a file that does not exist; only the
  // latter counts as no days.
  if (!*text) return days;
  json::ReadResult<nlohmann::json> value = json::parse(**text);
  if (!value) return failf("{}: {}", path.string(), value.error().text());
  if (!value->is_object()) return failf("{}: not a JSON object", path.string());
  for (const auto& [label, day] : value->items()) {
    // The type check must come first, because get_ref throws on a value that is not a string.
    if (!day.is_string()) continue;
    if (std::optional<LocalDate> parsed = parse_local_date(day.get_ref<const std::string&>())) {
      days.emplace(label, *parsed);
    }
  }
  return days;
}

Status write_nightly_run_days(const std::filesystem::path& data_dir, const NightlyRunDays& days) {
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [label, day] : days) value[label] = local_date_text(day);
  const std::filesystem::path path = nightly_jobs_path(data_dir);
  Status written = fs::create_dir_all(data_dir, 0700);
  // Written only once the directory exists; the shared status lets one check report whichever step
  // failed.
  if (written) written = fs::write_file_atomic(path, json::pretty(value) + "\n");
  if (!written) return failf("{}: {}", path.string(), written.error().message());
  return {};
}

}  // namespace korvend::daemon
