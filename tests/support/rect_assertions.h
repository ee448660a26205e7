// Comparing window rectangles in tests, with both rectangles in the failure message.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

inline std::string Describe(const RECT& rect) {
  return "(" + std::to_string(rect.left) + "," + std::to_string(rect.top) + ")-(" + std::to_string(rect.right) + "," +
         std::to_string(rect.bottom) + ")";
}

inline ::testing::AssertionResult SameRect(const RECT& actual, const RECT& expected) {
  if (EqualRect(&actual, &expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Describe(actual) << " instead of " << Describe(expected);
}

}  // namespace testing_support
