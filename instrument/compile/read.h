#pragma once

// Reading helpers shared by every document reader of the compiler.

#include <cstddef>
#include <string>
#include <string_view>

#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::compile {

// The number when lo <= value <= hi; else kind 5 "{} is outside {}..={}".
json::Result<double> number_in(json::Node node, double lo, double hi);

// A string of at most `limit` characters (Unicode scalar values, not bytes).
json::Result<std::string> text(json::Node node, std::size_t limit);

// A string of 1..=limit bytes of a-z, 0-9 and "_", starting with a-z.
json::Result<std::string> ident(json::Node node, std::string_view label, std::size_t limit);
// The same rule for a text that is not a JSON string (an object key), refused at `path`.
json::Result<std::string> ident(std::string_view text, std::string_view path, std::string_view label, std::size_t limit);

// An expression error as a document error at the node: its displayed text and the kind that
// classifies it (7 malformed, 8 unknown name, 9 arity, 10 non-finite).
DefinitionError parse_error(json::Node node, const expr::ParseError& error);

// A word the format knows but this place does not compile: kind 14 "{message} ({reason})".
DefinitionError unsupported_choice(DefinitionError error, std::string_view reason);

// "{value} is outside {lo}..={hi}" in the number text form.
std::string outside(double value, double lo, double hi);

}  // namespace tesk::compile
