// Owned storage for one sub-band gate state of K bands, with its start
// values, for tests that drive the gate functions directly.
#pragma once

#include <cstdint>

#include "KVFilters/Buffers.h"
#include "KVFilters/Split.h"

struct GateStorage {
    explicit GateStorage(int k) { SubbandGateCreateBlock(k, level, noise, minimum, runningMin, gain); }
    ~GateStorage() { KVFree(level); }
    GateStorage(const GateStorage&) = delete;
    GateStorage& operator=(const GateStorage&) = delete;
    SubbandGateState View() { return SubbandGateState{level, noise, minimum, runningMin, gain, frameCount, windowLen}; }
    float* level = nullptr;
    float* noise = nullptr;
    float* minimum = nullptr;
    float* runningMin = nullptr;
    float* gain = nullptr;
    int32_t frameCount = 0;
    int32_t windowLen = 125;
};
