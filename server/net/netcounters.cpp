/*
 * Builds counter names and the enum's order from one macro list, so a count's index also finds its
 * text.
 */
#include "server/net/netcounters.h"

namespace vq {

namespace {

// Constant initialization makes this record usable from other globals' constructors.
constinit NetCounters sShared;

constexpr const char* kNames[] = {
#define QV_NET_COUNTER_NAME(name, text) text,
    QV_NET_COUNTERS(QV_NET_COUNTER_NAME)
#undef QV_NET_COUNTER_NAME
};
static_assert(sizeof kNames / sizeof kNames[0] == NetCounter_Count, "one name per reason");

} // namespace

NetCounters& NetCounters::shared() { return sShared; }

const char* NetCounters::name(NetCounter reason) {
    return reason < NetCounter_Count ? kNames[reason] : "?";
}

std::string NetCounters::text() const {
    std::string out;
    for (u32 i = 0; i < NetCounter_Count; ++i) {
        // Counts load one by one, so the text may mix slightly different moments.
        const u64 n = get(static_cast<NetCounter>(i));
        if (n == 0)
            continue;
        if (!out.empty())
            out += ", ";
        out += kNames[i];
        out += '=';
        out += std::to_string(n);
    }
    return out;
}

} // namespace vq
