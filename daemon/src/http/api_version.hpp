// The version of the HTTP API: every answer carries it in a header, GET
// /api/version shows it, and records that name the daemon's version quote it.
#pragma once

namespace korvend::http {

inline constexpr char kApiVersion[] = "3";
inline constexpr char kApiVersionHeader[] = "x-korvend-api-version";

}  // namespace korvend::http
