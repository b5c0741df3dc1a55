// One send lane of a destination: its name and its share of the destination's sending.
#pragma once

#include <string>

namespace vq {

struct PriorityLane {
    std::string name;
    float weight = 0.0f;

    bool operator==(const PriorityLane&) const = default;
};

} // namespace vq
