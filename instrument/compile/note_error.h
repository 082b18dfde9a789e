#pragma once

// What a per-note evaluation of a compiled instrument can fail with. Shared by the parameter
// evaluation, the source blocks and every family plan; built on the audio thread, so it owns
// no memory.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dsp/error.h"
#include "instrument/expr.h"

namespace tesk::compile {

struct NoteError {
  enum class Kind : std::uint8_t { Engine, Fault, OutOfRange, Rule };

  Kind kind = Kind::Engine;
  Error engine = Error::InvalidParameter;      // Engine
  expr::Fault fault = expr::Fault::NonFinite;  // Fault
  std::size_t param = 0;                       // Fault, OutOfRange, Rule: the parameter it names
  double value = 0;                            // OutOfRange
  std::string_view message;                    // Rule: a fixed text of the program

  static NoteError engine_error(Error error) { return NoteError{Kind::Engine, error, {}, 0, 0, {}}; }
  static NoteError expression_fault(expr::Fault fault, std::size_t param) {
    return NoteError{Kind::Fault, Error::InvalidParameter, fault, param, 0, {}};
  }
  static NoteError out_of_range(std::size_t param, double value) {
    return NoteError{Kind::OutOfRange, Error::InvalidParameter, {}, param, value, {}};
  }
  static NoteError rule(std::size_t param, std::string_view message) {
    return NoteError{Kind::Rule, Error::InvalidParameter, {}, param, 0, message};
  }

  // The engine status byte a note start reports: the engine's own code, else InvalidParameter.
  std::uint8_t status() const { return kind == Kind::Engine ? tesk::status(engine) : tesk::status(Error::InvalidParameter); }

  bool operator==(const NoteError&) const = default;
};

}  // namespace tesk::compile
