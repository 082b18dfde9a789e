#pragma once

// Typed, path-carrying access to parsed JSON documents, and the document error every reader
// returns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesk {

// A refusal of a document: where (the JSON path), what (a fixed message) and a kind for callers
// that classify errors. Displayed as "path: message".
struct DefinitionError {
  enum Kind : std::uint8_t {
    InvalidJson = 0,
    Format = 1,
    Missing = 2,
    UnknownField = 3,
    WrongType = 4,
    OutOfRange = 5,
    Duplicate = 6,
    Expression = 7,
    UnknownName = 8,
    Arity = 9,
    NotFinite = 10,
    TooManyModes = 11,
    TooMany = 12,
    OverBudget = 13,
    Unsupported = 14,
    ReleaseInverse = 15,
  };

  DefinitionError(std::uint8_t kind, std::string path, std::string message)
      : path(std::move(path)), message(std::move(message)), kind(kind) {}

  std::string display() const { return path + ": " + message; }
  bool operator==(const DefinitionError&) const = default;

  std::string path;
  std::string message;
  std::uint8_t kind;
};

namespace json {

template <class T>
using Result = std::expected<T, DefinitionError>;

using Value = nlohmann::json;
using Words = std::span<const std::string_view>;

// Documents nested deeper than this are refused when parsed, so no reader (nor the value tree's
// own copy and print) can recurse without bound.
inline constexpr std::size_t kMaxDepth = 128;

// Parses a document text. Anything that is not valid JSON (including ill-formed UTF-8 and
// nesting beyond kMaxDepth) is kind 0 at "$" with "not valid JSON: {}". Object keys iterate in
// ascending byte order; numbers keep their written form apart: unsigned integer, negative
// integer, or float ("2.0", "1e3", integers beyond 64 bits, and "-0").
Result<Value> parse(std::string_view text);

enum class Type : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

std::string member_path(std::string_view parent, std::string_view key);
std::string element_path(std::string_view parent, std::size_t index);

class Owned;

class Obj {
 public:
  Obj(const Value::object_t& members, std::string path) : members_(&members), path_(std::move(path)) {}

  std::string_view path() const { return path_; }
  std::size_t size() const { return members_->size(); }
  // A member whose value is null is present.
  std::optional<Owned> get(std::string_view key) const;
  // Absent: kind 2 "required field '{}' is missing" at the path the member would have.
  Result<Owned> req(std::string_view key) const;
  std::vector<std::pair<std::string_view, Owned>> entries() const;
  std::string member_path(std::string_view key) const { return json::member_path(path_, key); }
  DefinitionError error(std::uint8_t kind, std::string message) const;

 private:
  const Value::object_t* members_;
  std::string path_;
};

// The typed accessors, shared by Node (borrowed path) and Owned (owned path). Every failure is
// a DefinitionError at the node's path unless noted.
template <class Self>
class Access {
 public:
  Type type() const;
  bool is_number() const;
  // The found word of a type mismatch: "null", "a boolean", "a number", "a string", ...
  std::string_view found() const;
  // Kind 4 "expected {expected}, found {found()}".
  DefinitionError mismatch(std::string_view expected) const;

  Result<Obj> map() const;
  // As map, then the first member (in key order) whose key is not allowed is kind 3 at its path.
  Result<Obj> object(Words allowed) const;
  Result<Obj> object(std::initializer_list<std::string_view> allowed) const {
    return object(Words(allowed.begin(), allowed.size()));
  }
  Result<std::string_view> str() const;
  Result<std::vector<Owned>> array() const;
  Result<std::string_view> choice(Words words) const;
  Result<std::string_view> choice(std::initializer_list<std::string_view> words) const {
    return choice(Words(words.begin(), words.size()));
  }
  Result<double> number() const;
  // Only a number written as a non-negative integer; 2.0 and -1 are "a number" of the wrong form.
  Result<std::uint64_t> integer(std::uint64_t lo, std::uint64_t hi) const;
  Result<bool> boolean() const;
  DefinitionError error(std::uint8_t kind, std::string message) const;

 private:
  const Value& v() const { return static_cast<const Self&>(*this).value(); }
  std::string_view p() const { return static_cast<const Self&>(*this).path(); }
};

class Node : public Access<Node> {
 public:
  Node(const Value& value, std::string_view path) : value_(&value), path_(path) {}
  const Value& value() const { return *value_; }
  std::string_view path() const { return path_; }

 private:
  const Value* value_;
  std::string_view path_;
};

// The root of a parsed document, at "$".
inline Node root(const Value& document) { return Node(document, "$"); }

class Owned : public Access<Owned> {
 public:
  Owned(const Value& value, std::string path) : value_(&value), path_(std::move(path)) {}
  const Value& value() const { return *value_; }
  std::string_view path() const { return path_; }
  Node node() const { return Node(*value_, path_); }
  operator Node() const { return node(); }

 private:
  const Value* value_;
  std::string path_;
};


// Joins texts with ", ", as every list in a message is written.
std::string joined(Words words);

// Concatenates the parts of a message.
std::string cat(std::initializer_list<std::string_view> parts);

}  // namespace json
}  // namespace tesk
