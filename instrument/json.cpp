/*
 * Parses a JSON text into an nlohmann value tree and reads it through small views that carry their
 * JSON path. In parse, Builder limits nesting and keeps the reader's fault description. Reading
 * starts from a Node at the root: an Access method checks the type, and Obj or array hands out
 * Owned children with longer paths. A failed check returns a DefinitionError with the path instead
 * of throwing. Views hold pointers into the tree, so the tree must outlive them unchanged.
 */
#include "instrument/json.h"

#include <cmath>

#include "instrument/utf8.h"

namespace tesk::json {

namespace {

using Dom = nlohmann::detail::json_sax_dom_parser<Value>;

// Builds the value tree through the reader's event interface, so that nesting is bounded before
// it is built and the reader's own fault description is kept.
class Builder {
 public:
  explicit Builder(Value& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(Value::number_integer_t n) {
    // The reader hands "-0" over as the signed integer 0; it is kept as the float -0 so that the
    // negative-integer form always holds a value below zero and the sign survives.
    if (n == 0) return dom_.number_float(-0.0, "-0");
    return dom_.number_integer(n);
  }
  bool number_unsigned(Value::number_unsigned_t n) { return dom_.number_unsigned(n); }
  bool number_float(Value::number_float_t x, const Value::string_t& s) { return dom_.number_float(x, s); }
  bool string(Value::string_t& s) { return dom_.string(s); }
  bool binary(Value::binary_t& b) { return dom_.binary(b); }
  // Depth is checked first, so the tree builder never opens a container that is too deep. With the
  // limit at 128, the 129th nested bracket is refused.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Value::string_t& k) { return dom_.key(k); }
  bool end_object() { return leave() && dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { return leave() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& fault) {
    // A template, because the reader reports different exception types here: syntax errors, but
    // also out of range for a number such as 1e999.
    std::string_view what = fault.what();
    // Drop the reader's internal error id ("[json.exception.parse_error.101] ").
    if (!what.empty() && what.front() == '[') {
      // The test for a leading '[' keeps a "] " inside quoted input from being taken for the end
      // of the id.
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The description quotes the offending input, which may be ill-formed UTF-8.
    description_ = utf8::repaired(what);
    return false;
  }

  const std::string& description() const { return description_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      description_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  Dom dom_;
  std::size_t depth_ = 0;
  std::string description_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  Value root;
  Builder builder(root);
  // The true makes text after the document an error, and the false makes comments one too. On
  // failure the partly built root is dropped.
  if (!Value::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false)) {
    const std::string& why = builder.description().empty() ? std::string("unreadable") : builder.description();
    return std::unexpected(DefinitionError(DefinitionError::InvalidJson, "$", "not valid JSON: " + why));
  }
  return root;
}

// Path "$" and key "gain" give "$.gain". The key goes in as written, without quotes or escapes.
std::string member_path(std::string_view parent, std::string_view key) {
  std::string out;
  out.reserve(parent.size() + 1 + key.size());
  out.append(parent);
  out.push_back('.');
  out.append(key);
  return out;
}

std::string element_path(std::string_view parent, std::size_t index) {
  std::string out(parent);
  out.push_back('[');
  out += std::to_string(index);
  out.push_back(']');
  return out;
}

std::string joined(Words words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out.append(words[i]);
  }
  return out;
}

// Parts made by std::to_string inside the braces live until the calling expression ends, so their
// views stay valid here.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view part : parts) out.append(part);
  return out;
}

template <class Self>
Type Access<Self>::type() const {
  switch (v().type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      return Type::Null;
    case Value::value_t::boolean:
      return Type::Boolean;
    case Value::value_t::number_unsigned:
      return Type::Unsigned;
    case Value::value_t::number_integer:
      // A value tree built in code may hold a non-negative signed integer.
      return v().template get<Value::number_integer_t>() < 0 ? Type::Negative : Type::Unsigned;
    case Value::value_t::number_float:
      return Type::Float;
    case Value::value_t::string:
      return Type::String;
    case Value::value_t::array:
      return Type::Array;
    case Value::value_t::object:
      return Type::Object;
  }
  return Type::Null;
}

template <class Self>
bool Access<Self>::is_number() const {
  const Type t = type();
  return t == Type::Unsigned || t == Type::Negative || t == Type::Float;
}

template <class Self>
std::string_view Access<Self>::found() const {
  // The three number types share one phrase, so integer() refusing 2.0 reads "expected a
  // non-negative integer, found a number".
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Boolean:
      return "a boolean";
    case Type::Unsigned:
    case Type::Negative:
    case Type::Float:
      return "a number";
    case Type::String:
      return "a string";
    case Type::Array:
      return "an array";
    case Type::Object:
      return "an object";
  }
  return "null";
}

template <class Self>
DefinitionError Access<Self>::mismatch(std::string_view expected) const {
  return error(DefinitionError::WrongType, cat({"expected ", expected, ", found ", found()}));
}

template <class Self>
DefinitionError Access<Self>::error(std::uint8_t kind, std::string message) const {
  return DefinitionError(kind, std::string(p()), std::move(message));
}

template <class Self>
Result<Obj> Access<Self>::map() const {
  if (type() != Type::Object) return std::unexpected(mismatch("an object"));
  // The Obj borrows the members but owns its path, so it may outlive this accessor, though not the
  // tree.
  return Obj(v().template get_ref<const Value::object_t&>(), std::string(p()));
}

template <class Self>
Result<Obj> Access<Self>::object(Words allowed) const {
  auto obj = map();
  if (!obj) return obj;
  // Only surplus keys are refused here; an allowed key that is absent passes, and Obj::req reports
  // it when asked. With "gain" and "id" allowed, a member "size" under "$" fails at "$.size".
  for (const auto& [key, value] : v().template get_ref<const Value::object_t&>()) {
    bool known = false;
    for (const std::string_view a : allowed) known = known || a == key;
    if (!known) {
      return std::unexpected(DefinitionError(DefinitionError::UnknownField, member_path(p(), key),
                                             cat({"unknown field '", key, "' (allowed: ", joined(allowed), ")"})));
    }
  }
  return obj;
}

template <class Self>
Result<std::string_view> Access<Self>::str() const {
  if (type() != Type::String) return std::unexpected(mismatch("a string"));
  return std::string_view(v().template get_ref<const Value::string_t&>());
}

template <class Self>
Result<std::vector<Owned>> Access<Self>::array() const {
  if (type() != Type::Array) return std::unexpected(mismatch("an array"));
  const auto& elements = v().template get_ref<const Value::array_t&>();
  std::vector<Owned> out;
  out.reserve(elements.size());
  // Elements may be of mixed types: each one is checked only when its Owned is read. An empty
  // array gives an empty vector.
  for (std::size_t i = 0; i < elements.size(); ++i) out.emplace_back(elements[i], element_path(p(), i));
  return out;
}

template <class Self>
Result<std::string_view> Access<Self>::choice(Words words) const {
  auto text = str();
  if (!text) return text;
  for (const std::string_view w : words) {
    // The match is exact, case included. The result is the view from words, not the document's
    // text, so it depends on the word table's storage rather than on the tree.
    if (w == *text) return w;
  }
  return std::unexpected(
      error(DefinitionError::WrongType, cat({"'", *text, "' is not one of: ", joined(words)})));
}

template <class Self>
Result<double> Access<Self>::number() const {
  double x;
  switch (v().type()) {
    case Value::value_t::number_unsigned:
      // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
      x = static_cast<double>(v().template get<Value::number_unsigned_t>());
      break;
    case Value::value_t::number_integer:
      x = static_cast<double>(v().template get<Value::number_integer_t>());
      break;
    case Value::value_t::number_float:
      x = v().template get<Value::number_float_t>();
      break;
    default:
      return std::unexpected(mismatch("a number"));
  }
  // The parser already refuses overflowing text such as 1e999, so this catches values in a tree
  // built in code.
  if (!std::isfinite(x)) return std::unexpected(error(DefinitionError::NotFinite, "number is not finite"));
  return x;
}

template <class Self>
Result<std::uint64_t> Access<Self>::integer(std::uint64_t lo, std::uint64_t hi) const {
  if (type() != Type::Unsigned) return std::unexpected(mismatch("a non-negative integer"));
  // The type test has ruled out negatives, so the cast from a signed value cannot wrap.
  const std::uint64_t n = v().is_number_unsigned()
                              ? v().template get<Value::number_unsigned_t>()
                              : static_cast<std::uint64_t>(v().template get<Value::number_integer_t>());
  // Both bounds are allowed: with 1 and 8, the value 8 passes and 9 gives "9 is outside 1..=8".
  if (n < lo || n > hi) {
    return std::unexpected(error(DefinitionError::OutOfRange, cat({std::to_string(n), " is outside ", std::to_string(lo), "..=", std::to_string(hi)})));
  }
  return n;
}

template <class Self>
Result<bool> Access<Self>::boolean() const {
  if (type() != Type::Boolean) return std::unexpected(mismatch("true or false"));
  return v().template get<bool>();
}

// The member templates are defined in this file, so another type derived from Access needs its own
// instantiation here to link.
template class Access<Node>;
template class Access<Owned>;

std::optional<Owned> Obj::get(std::string_view key) const {
  const auto it = members_->find(key);
  if (it == members_->end()) return std::nullopt;
  return Owned(it->second, member_path(key));
}

Result<Owned> Obj::req(std::string_view key) const {
  if (auto member = get(key)) return *std::move(member);
  return std::unexpected(
      DefinitionError(DefinitionError::Missing, member_path(key), cat({"required field '", key, "' is missing"})));
}

std::vector<std::pair<std::string_view, Owned>> Obj::entries() const {
  std::vector<std::pair<std::string_view, Owned>> out;
  out.reserve(members_->size());
  // The keys are views into the tree's own keys and come in ascending byte order.
  for (const auto& [key, value] : *members_) out.emplace_back(key, Owned(value, member_path(key)));
  return out;
}

DefinitionError Obj::error(std::uint8_t kind, std::string message) const {
  return DefinitionError(kind, path_, std::move(message));
}

}  // namespace tesk::json
