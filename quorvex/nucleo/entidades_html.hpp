// The HTML5 named character references (the standard's whole table).
#pragma once

#include <optional>
#include <string_view>

namespace quorvex {

/// The UTF-8 text that the named reference `nome` stands for, or absent when
/// the table has no such name. `nome` is the name as written after "&",
/// including its ";" when it has one: "nbsp;" and the legacy "nbsp" are both
/// in the table, "hellip" (without ";") is not. Case matters ("AMP;" and
/// "amp;" are distinct entries). Binary search over a sorted static table;
/// safe from any thread.
std::optional<std::string_view> entidade_html(std::string_view nome);

}  // namespace quorvex
