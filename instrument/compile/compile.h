#pragma once

// The instrument document reader: the one entry that turns a "tesk.instrument/1" document into a
// compiled instrument, or refuses it with the first document error.

#include <cstdint>
#include <string>
#include <string_view>

#include "instrument/compile/instrument.h"
#include "instrument/json.h"

namespace tesk::compile {

inline constexpr std::string_view kFormat = "tesk.instrument/1";
// Whole cost units of one voice every caller compiles against.
inline constexpr std::uint32_t kVoiceBudget = 48;

// Parses the text first; text that is not JSON is kind 0 at "$".
json::Result<CompiledInstrument> compile(std::string_view text);
json::Result<CompiledInstrument> compile_value(const json::Value& value);
json::Result<CompiledInstrument> compile_with_budget(const json::Value& value, std::uint32_t budget);

json::Result<Metadata> metadata(const json::Obj& root);

// The whole units of a raw cost in hundredths (rounded up), once they are within the budget;
// else kind 13 at "$.voice" with the breakdown.
json::Result<std::uint32_t> voice_cost(std::uint32_t hundredths, std::string_view breakdown, std::uint32_t budget);

}  // namespace tesk::compile
