#include "support/datagrampair.h"

namespace qvtest {

bool DatagramPair::chance(double rate) {
    // Drawn even for a zero rate, so that changing one rate does not shift the others' draws.
    const double x = static_cast<double>(mRng() >> 11) * 0x1.0p-53;
    return x < rate;
}

void DatagramPair::enqueue(Link& link, std::vector<u8> bytes) {
    link.queue.push_back(std::move(bytes));
    // Each datagram that enters the queue is overtaken; held ones whose count ran out follow it.
    for (auto it = link.held.begin(); it != link.held.end();) {
        if (--it->passLeft == 0) {
            link.queue.push_back(std::move(it->bytes));
            it = link.held.erase(it);
        } else {
            ++it;
        }
    }
}

void DatagramPair::send(End from, const u8* data, u32 length) {
    Link& link = mLinks[from];
    const LinkRates& rates = link.rates;
    ++link.counters.sent;
    const bool drop = chance(rates.drop);
    const bool duplicate = chance(rates.duplicate);
    const bool reorder = chance(rates.reorder);
    const u32 span = rates.maxReorderDistance ? rates.maxReorderDistance : 1;
    const u32 distance = 1 + static_cast<u32>(mRng() % span);
    if (drop) {
        ++link.counters.dropped;
        if (mDropObserver)
            mDropObserver(from, data, length);
        return;
    }
    std::vector<u8> bytes(data, data + length);
    if (duplicate) {
        ++link.counters.duplicated;
        enqueue(link, bytes);
    }
    if (reorder) {
        ++link.counters.reordered;
        link.held.push_back(Held{std::move(bytes), distance});
    } else {
        enqueue(link, std::move(bytes));
    }
}

bool DatagramPair::receive(End at, std::vector<u8>* out) {
    Link& link = mLinks[at == A ? B : A];
    if (link.queue.empty()) {
        if (link.held.empty())
            return false;
        // An idle link lets the held datagrams through rather than keep them forever.
        for (Held& h : link.held)
            link.queue.push_back(std::move(h.bytes));
        link.held.clear();
    }
    *out = std::move(link.queue.front());
    link.queue.pop_front();
    ++link.counters.delivered;
    return true;
}

size_t DatagramPair::waiting(End at) const {
    const Link& link = mLinks[at == A ? B : A];
    return link.queue.size() + link.held.size();
}

void DatagramPair::clear() {
    for (Link& link : mLinks) {
        link.queue.clear();
        link.held.clear();
    }
}

} // namespace qvtest
