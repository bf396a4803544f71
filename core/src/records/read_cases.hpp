// Test support: checks a table of texts that must fail to read as a record,
// with the exact error text (position included) and path.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "base/src/json_record.hpp"

namespace korvend::records::testing {

struct ReadFailure {
  std::string input;
  std::string text;  // the message with " at line L column C"
  std::string path;  // of the failing member; empty at the top
};

template <class T>
void expect_read_failures(std::initializer_list<ReadFailure> cases) {
  for (const ReadFailure& c : cases) {
    json::ReadResult<T> result = json::read<T>(c.input);
    if (result) {
      ADD_FAILURE() << "read: " << c.input;
      continue;
    }
    EXPECT_EQ(result.error().text(), c.text) << c.input;
    EXPECT_EQ(result.error().path(), c.path) << c.input;
  }
}

}  // namespace korvend::records::testing
