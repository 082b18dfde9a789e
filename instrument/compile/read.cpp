/*
 * Turns single JSON nodes into checked numbers, texts and identifiers, and rewords expression and
 * choice errors as document errors. Each reader passes on the node's own type error unchanged and
 * applies its range, length or spelling check after it. Nothing is kept between calls, so the
 * helpers may be used in any order.
 */
#include "instrument/compile/read.h"

#include "instrument/number_text.h"
#include "instrument/utf8.h"

namespace tesk::compile {

std::string outside(double value, double lo, double hi) {
  return json::cat({number_text(value), " is outside ", number_text(lo), "..=", number_text(hi)});
}

json::Result<double> number_in(json::Node node, double lo, double hi) {
  auto x = node.number();
  // Written as a negated conjunction so that a NaN, which fails both comparisons, is refused too.
  // Both bounds themselves are accepted.
  if (x && !(lo <= *x && *x <= hi)) return std::unexpected(node.error(DefinitionError::OutOfRange, outside(*x, lo, hi)));
  return x;
}

json::Result<std::string> text(json::Node node, std::size_t limit) {
  auto s = node.str();
  if (!s) return std::unexpected(std::move(s.error()));
  if (utf8::count(*s) > limit) {
    return std::unexpected(
        node.error(DefinitionError::OutOfRange, json::cat({"text is longer than ", std::to_string(limit), " characters"})));
  }
  return std::string(*s);
}

json::Result<std::string> ident(std::string_view t, std::string_view path, std::string_view label, std::size_t limit) {
  // The empty test comes first because front() on an empty view is undefined. The limit counts
  // bytes, which equal characters once the loop has admitted only ASCII: "a_1" passes, "1a" fails
  // here.
  bool ok = !t.empty() && t.size() <= limit && t.front() >= 'a' && t.front() <= 'z';
  for (const char c : t) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok) {
    return std::unexpected(DefinitionError(DefinitionError::WrongType, std::string(path),
                                           json::cat({label, " '", t, "' must be 1-", std::to_string(limit),
                                                      " characters of a-z, 0-9 and _, starting with a letter"})));
  }
  return std::string(t);
}

json::Result<std::string> ident(json::Node node, std::string_view label, std::size_t limit) {
  auto s = node.str();
  if (!s) return std::unexpected(std::move(s.error()));
  return ident(*s, node.path(), label, limit);
}

DefinitionError parse_error(json::Node node, const expr::ParseError& error) {
  using Kind = expr::ParseError::Kind;
  std::uint8_t kind = DefinitionError::Expression;
  switch (error.kind) {
    case Kind::TooLong:
    case Kind::Syntax:
    case Kind::TooComplex:
      kind = DefinitionError::Expression;
      break;
    case Kind::UnknownIdentifier:
    case Kind::UnknownFunction:
      kind = DefinitionError::UnknownName;
      break;
    case Kind::Arity:
      kind = DefinitionError::Arity;
      break;
    case Kind::NonFiniteConstant:
      kind = DefinitionError::NotFinite;
      break;
  }
  return node.error(kind, error.display());
}

DefinitionError unsupported_choice(DefinitionError error, std::string_view reason) {
  // Built before error.path is moved out below. The incoming kind is dropped, so the result is
  // Unsupported whatever it was.
  std::string message = json::cat({error.message, " (", reason, ")"});
  return DefinitionError(DefinitionError::Unsupported, std::move(error.path), std::move(message));
}

}  // namespace tesk::compile
