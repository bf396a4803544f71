// The precompiled header of every library and program: the standard headers,
// fmt, nlohmann::json and the JSON record layer that most files include.
// The build force-includes it (CMake target_precompile_headers), so a file
// still includes what it uses; this list only decides what is parsed once.
//
// Keep it to headers that a large share of files include and that rarely
// change: a change here rebuilds everything, and each file pays for loading
// what is listed (measured with scripts/build-time before adding anything).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_instances.hpp"
#include "base/src/json_record.hpp"
#include "base/src/json_writer.hpp"
