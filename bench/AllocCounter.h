// Counts heap allocations of the whole program, to show that a per-frame path allocates nothing.
// Link AllocCounter.cpp into the benchmark program: it replaces the global operator new.
#pragma once

#include <atomic>

namespace qvtof::bench {
extern std::atomic<long long> g_allocations;
} // namespace qvtof::bench
