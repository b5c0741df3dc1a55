// qvtest::DatagramPair: two in-memory datagram endpoints, A and B, joined by a lossy link.
//
// Each direction drops, duplicates and reorders datagrams by its own rates, drawn from one
// seeded generator, so a run is the same for the same seed and the same sequence of calls.
// A datagram chosen for reordering is held back and delivered after the next 1 to
// maxReorderDistance datagrams of its direction, or as soon as the receiving end finds
// nothing else waiting (a held datagram is never lost). Pure bytes: nothing here knows the
// packets it carries.
//
// One thread; not copyable.
#pragma once

#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "arch/types.h"

namespace qvtest {

class DatagramPair {
public:
    enum End : u32 { A = 0, B = 1 };

    struct LinkRates {
        double drop = 0;        // share of datagrams lost
        double duplicate = 0;   // share of delivered datagrams that arrive twice
        double reorder = 0;     // share of delivered datagrams held back
        u32 maxReorderDistance = 3;
    };

    // Per direction, named by the sending end.
    struct Counters {
        u64 sent = 0;
        u64 dropped = 0;
        u64 duplicated = 0;
        u64 reordered = 0;
        u64 delivered = 0;  // taken by receive(), copies included
    };

    // Sees every datagram the link drops, before it is gone.
    using DropObserver = std::function<void(End from, const u8* data, u32 length)>;

    explicit DatagramPair(u64 seed) : mRng(seed) {}
    DatagramPair(const DatagramPair&) = delete;
    DatagramPair& operator=(const DatagramPair&) = delete;

    // The rates of the direction that starts at `from`; setRates sets both.
    void setRates(End from, const LinkRates& rates) { mLinks[from].rates = rates; }
    void setRates(const LinkRates& rates) {
        setRates(A, rates);
        setRates(B, rates);
    }
    void setDropObserver(DropObserver observer) { mDropObserver = std::move(observer); }

    // Puts one datagram on the link towards the other end.
    void send(End from, const u8* data, u32 length);
    // The next datagram waiting at `at`; false when none is (held ones included).
    [[nodiscard]] bool receive(End at, std::vector<u8>* out);
    // Datagrams waiting at `at`, held ones included.
    size_t waiting(End at) const;
    // Forgets everything in flight in both directions.
    void clear();

    const Counters& counters(End from) const { return mLinks[from].counters; }

private:
    struct Held {
        std::vector<u8> bytes;
        u32 passLeft = 0;  // datagrams still to overtake it
    };
    struct Link {
        LinkRates rates;
        Counters counters;
        std::deque<std::vector<u8>> queue;  // in delivery order
        std::deque<Held> held;
    };

    bool chance(double rate);
    void enqueue(Link& link, std::vector<u8> bytes);

    std::mt19937_64 mRng;
    Link mLinks[2];
    DropObserver mDropObserver;
};

} // namespace qvtest
