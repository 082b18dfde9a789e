#include "instrument/compile/probe.h"

namespace tesk::compile {

thread_local std::optional<double> PROBE_RAND [[gnu::tls_model("initial-exec")]];

}  // namespace tesk::compile
