// The two JSON value types every library uses, instantiated once.
//
// nlohmann::json and nlohmann::ordered_json are class templates, so every
// file that uses one would otherwise compile its own copy of each member it
// calls; in a Debug build that code generation is a large share of a file's
// compile time. These declarations tell the compiler the members exist in
// json_instances.cpp (in korvend_base) instead. Member templates (the
// converting constructors, get<T>, value<T>) are still made where they are
// used.
//
// The precompiled header includes this file, so every file of the build sees
// it; a file compiled without it simply makes its own copies.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
