#pragma once

// The compile-time proof that a document's parameters give usable numbers for every note it can
// be asked to play.

#include <optional>

namespace tesk::compile {

// While a probe sweep runs on this thread: the value of every note's three random variables.
// Initial-exec so that reading it on an audio thread never allocates thread storage lazily.
extern thread_local std::optional<double> PROBE_RAND [[gnu::tls_model("initial-exec")]];

}  // namespace tesk::compile
