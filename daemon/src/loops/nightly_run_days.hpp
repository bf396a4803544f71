// The local calendar day on which each nightly job last started, kept in
// "nightly_jobs.json" in the data directory, so that a restart on a day a job
// has run does not run it again: one JSON object from job label to day,
// {"dashboard_checks":"2026-12-14","eval_regression":"2026-12-14",...}.
//
// The file is replaced whole (fs::write_file_atomic), so a crash leaves the
// old or the new days. Blocking; callers on the runtime use the blocking
// pool. Only the loop-manager task writes it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/clock.hpp"
#include "base/src/error.hpp"

namespace korvend::daemon {

inline constexpr char kNightlyJobsFileName[] = "nightly_jobs.json";

std::filesystem::path nightly_jobs_path(const std::filesystem::path& data_dir);

// Job label -> the local day it last started.
using NightlyRunDays = std::map<std::string, LocalDate>;

// "2026-12-14".
std::string local_date_text(LocalDate date);
// A "YYYY-MM-DD" day with a month of 1 to 12 and a day of 1 to 31; nothing
// for any other text.
std::optional<LocalDate> parse_local_date(std::string_view text);

// The stored days; none when the file does not exist. A file that cannot be
// read or is not a JSON object is an error; a member whose value is not a
// day is left out.
Result<NightlyRunDays> read_nightly_run_days(const std::filesystem::path& data_dir);

// Replaces the file with the days (the data directory is made when missing).
Status write_nightly_run_days(const std::filesystem::path& data_dir, const NightlyRunDays& days);

}  // namespace korvend::daemon
