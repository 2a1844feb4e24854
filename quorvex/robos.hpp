// Robot files across the test terminals, and the robot inputs read from the
// texts that MT5 writes for them.
//
// For now this module holds the typing of one input value as a `.set` file or
// a tester report writes it (`_tipado`), which the request builder also
// applies to the stored inputs of finished tests, so that values read from
// old `.set` files ("18", "true") are handled as numbers and booleans. Every
// function here is pure and safe from any thread.
#pragma once

#include <string_view>

#include "quorvex/json.hpp"

namespace quorvex::robos {

/// The value that the text `v` of a robot input stands for. Surrounding
/// white space is trimmed first; then:
///   - "true" or "false" in any letter case: a boolean (true only for "true");
///   - an optional "+" or "-" and ASCII digits only: an integer ("007" is 7,
///     "+5" is 5). An integer beyond the signed 64-bit range keeps its digit
///     text, written canonically (no "+", no leading zeros), so the value
///     reaches a `.set` again unchanged and two spellings of it compare equal;
///   - an optional sign, then digits with a point and optional further digits,
///     a point and digits, or digits alone, then an optional exponent ("e" or
///     "E", an optional sign, digits): a floating number ("5." is 5.0, ".5" is
///     0.5, "1e3" is 1000.0; "1e999" is +infinity, as the decimal reading
///     gives it);
///   - anything else: the trimmed text itself (a decimal comma, "inf", "nan",
///     "_" between digits, two points and the empty text stay texts).
/// Never fails.
Json _tipado(std::string_view v);

}  // namespace quorvex::robos
