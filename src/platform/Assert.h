#pragma once
// Assertions that show what they compared. KIVO_ASSERT_EQ(a, b, message) and its kin raise the
// same programming error as KIVO_ASSERT (EAssertionFailed, naming the file and line), with the
// comparison as written and both values in the message, so that a failure found in a log says
// what each side held:
//   "Too many pages (count <= limit: 5 vs 4) (uKIVOFaxImage.cpp, line 12)"
// Each operand is evaluated once. Integers compare by their values whatever their signedness.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/Exception.h"

namespace kivo::platform {

[[noreturn]] void ComparisonFailed(const char* message, const char* comparison,
                                   const std::string& left, const std::string& right,
                                   const char* file, int line);

// A value as a failed comparison shows it: text in quotes, Booleans as words, pointers as
// addresses, enumerations as numbers, anything fmt can format through fmt, else a placeholder.
template <typename T>
std::string ShowValue(const T& value) {
  using TPlain = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_same_v<TPlain, std::nullptr_t>)
    return "nullptr";
  else if constexpr (std::is_pointer_v<TPlain> && std::is_convertible_v<TPlain, const char*>)
    return value ? fmt::format("\"{}\"", static_cast<const char*>(value)) : "nullptr";
  else if constexpr (std::is_convertible_v<TPlain, std::string_view>)
    return fmt::format("\"{}\"", std::string_view(value));
  else if constexpr (std::is_same_v<TPlain, bool>)
    return value ? "true" : "false";
  else if constexpr (std::is_pointer_v<TPlain>)
    return fmt::format("{}", static_cast<const void*>(value));
  else if constexpr (std::is_enum_v<TPlain>)
    return fmt::format("{}", static_cast<std::underlying_type_t<TPlain>>(value));
  else if constexpr (fmt::is_formattable<TPlain>::value)
    return fmt::format("{}", value);
  else
    return "(a value that cannot be shown)";
}

// Integers of different signedness compare by their values (std::cmp_less and kin), so that -1
// stays below 2u instead of becoming the largest unsigned value; every other pair of operands
// (Booleans, characters, floating point, text, pointers) compares with its own operator.
template <typename T>
inline constexpr bool kIsValueInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

#define KIVO_ASSERT_COMPARISON_(Name, op, integers)           \
  struct Name {                                               \
    template <typename A, typename B>                         \
    bool operator()(const A& a, const B& b) const {           \
      if constexpr (kIsValueInteger<A> && kIsValueInteger<B>) \
        return integers(a, b);                                \
      else                                                    \
        return static_cast<bool>(a op b);                     \
    }                                                         \
  };
KIVO_ASSERT_COMPARISON_(TEqual, ==, std::cmp_equal)
KIVO_ASSERT_COMPARISON_(TNotEqual, !=, std::cmp_not_equal)
KIVO_ASSERT_COMPARISON_(TLess, <, std::cmp_less)
KIVO_ASSERT_COMPARISON_(TLessEqual, <=, std::cmp_less_equal)
KIVO_ASSERT_COMPARISON_(TGreater, >, std::cmp_greater)
KIVO_ASSERT_COMPARISON_(TGreaterEqual, >=, std::cmp_greater_equal)
#undef KIVO_ASSERT_COMPARISON_

template <typename A, typename B, typename TCompare>
void CheckComparison(const A& a, const B& b, TCompare compare, const char* message,
                     const char* comparison, const char* file, int line) {
  if (!compare(a, b)) ComparisonFailed(message, comparison, ShowValue(a), ShowValue(b), file, line);
}

#define KIVO_ASSERT_OP_(a, b, op, compare, message)                                   \
  ::kivo::platform::CheckComparison((a), (b), ::kivo::platform::compare{}, (message), \
                                    #a " " #op " " #b, __FILE__, __LINE__)
#define KIVO_ASSERT_EQ(a, b, message) KIVO_ASSERT_OP_(a, b, ==, TEqual, message)
#define KIVO_ASSERT_NE(a, b, message) KIVO_ASSERT_OP_(a, b, !=, TNotEqual, message)
#define KIVO_ASSERT_LT(a, b, message) KIVO_ASSERT_OP_(a, b, <, TLess, message)
#define KIVO_ASSERT_LE(a, b, message) KIVO_ASSERT_OP_(a, b, <=, TLessEqual, message)
#define KIVO_ASSERT_GT(a, b, message) KIVO_ASSERT_OP_(a, b, >, TGreater, message)
#define KIVO_ASSERT_GE(a, b, message) KIVO_ASSERT_OP_(a, b, >=, TGreaterEqual, message)

}  // namespace kivo::platform
