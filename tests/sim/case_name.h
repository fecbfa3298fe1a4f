// Names for the cases of parameterised tests, so that gtest and ctest list them as what they are
// ("Accesses/Lanes.ByteAndHalfwordAccessesMeetTheirWord/byte_at_0x13"), not as numbers or a dump
// of the case's bytes. gtest takes letters, digits and underscores only.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace test_names {

// Each run of other characters becomes one underscore, none at either end: "reg 00 = 08" is
// "reg_00_08".
inline std::string identifier(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += c;
  }
  return out;
}

// The name generator of INSTANTIATE_TEST_SUITE_P: the case as gtest prints it (its PrintTo),
// made an identifier. Two cases printed alike make gtest refuse the suite at start-up.
struct ByPrint {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return identifier(::testing::PrintToString(info.param));
  }
};

// The name generator for cases that are one number or flag, named after what it is:
// Value{"reload"} names 311 "reload_311".
struct Value {
  const char* what;
  template <class Number>
  std::string operator()(const ::testing::TestParamInfo<Number>& info) const {
    if constexpr (std::is_integral_v<Number> && !std::is_same_v<Number, bool>)
      return std::string(what) + "_" + std::to_string(+info.param);  // + : a byte is a number, not a character
    else
      return identifier(std::string(what) + "_" + ::testing::PrintToString(info.param));
  }
};

}  // namespace test_names
