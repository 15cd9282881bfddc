// Shared text helpers: OS error text, number formatting for files and tables,
// UTF-8 checks and strict number parsing. Every subsystem uses these; none
// writes its own. Python-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kp::text {

// "<system description> (os error N)", as the file layer reports OS failures.
std::string os_error_text(int errnum);
// The same for the current errno.
std::string last_os_error_text();

// Shortest plain decimal text that reads back to the same double, never with
// an exponent: -9.0 -> "-9", 1.5 -> "1.5", 1e20 -> "100000000000000000000",
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string shortest_decimal(double v);
void append_shortest_decimal(std::string& out, double v);
// Shortest text that reads back to the same double, with an exponent where
// that is shorter: 1e-15 -> "1e-15", 0.25 -> "0.25", 5e-324 -> "5e-324".
std::string shortest_text(double v);

// Association-table numbers (exact binary value, ties to even).
// Fixed point with `decimals` digits after the point (none, and no point, for
// 0): append_fixed(out, 0.0000005, 6) -> "0.000000", 2.5 with 0 -> "2".
// Fast below 2^49 in magnitude with up to 18 decimals.
void append_fixed(std::string& out, double v, int decimals);
// Fixed point with 4 decimals: 0.03125 -> "0.0312", -0.00001 -> "-0.0000".
void append_fixed4(std::string& out, double v);
// Exponent form with 4 decimals: 1.23456e-5 -> "1.2346e-5", 1 -> "1.0000e0".
void append_exp4(std::string& out, double v);
std::string fixed4(double v);
std::string exp4(double v);
// Non-finite values in both forms: "NaN", "inf", "-inf".

// Upper case by the full Unicode mapping of valid UTF-8 text, code point by
// code point without context ("ß" -> "SS", "ﬁ" -> "FI"), as Python's
// str.upper() does.
std::string utf8_upper(std::string_view s);

// Signed decimal integer.
void append_int(std::string& out, int64_t v);

// UTF-8 validity (RFC 3629: no overlongs, no surrogates, at most U+10FFFF).
bool utf8_valid(std::string_view s);
// Whitespace as the file formats split on it: ASCII space and tab-like bytes
// plus the Unicode white-space code points, on valid UTF-8 text.
bool is_unicode_space(char32_t c);

// Strict parsers: the whole text must be the number, no surrounding blanks.
// Integers: optional '+' or '-', then decimal digits only.
std::optional<int32_t> parse_i32(std::string_view s);
std::optional<int64_t> parse_i64(std::string_view s);
std::optional<uint64_t> parse_u64(std::string_view s);  // optional '+', no '-'
// Floats: optional sign, decimal digits with optional point and exponent, or
// inf / infinity / nan in any letter case.
std::optional<double> parse_f64(std::string_view s);
std::optional<float> parse_f32(std::string_view s);

// Trim ASCII and Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s);
// ASCII letters lower-cased, other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace kp::text
