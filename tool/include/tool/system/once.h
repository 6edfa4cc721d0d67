// Once-only initialisation within the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// The flag of one guarded function: 0 until the function has completed once,
// then 1. Give it static storage.
using OnceFlag = std::atomic<std::int32_t>;

// Runs `function` at most once per flag in this process. Threads racing on the
// first call wait for the one that runs it. When `function` throws, the
// exception passes on, the flag stays 0 and a later call tries again.
void CallOnceNamed(const std::function<void()>& function, OnceFlag& flag);
