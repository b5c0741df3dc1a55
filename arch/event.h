// w4::Event: a manual-reset event object that can be polled beside sockets.
//
// It owns one eventfd. set() makes the descriptor readable and keeps it so until reset(), so a
// thread that polls sockets and fd() for POLLIN wakes for work that another thread signals.
// set(), reset() and isSet() may be called from any thread; create() and destruction belong to
// the owner while nobody else uses the event.
#pragma once

namespace w4 {

class Event {
public:
    Event() = default;  // holds no descriptor until create()
    ~Event();
    Event(Event&& other) noexcept;
    Event& operator=(Event&& other) noexcept;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Makes a fresh, unset eventfd (closing an old one first). False when the system has none
    // to give; errno then tells why.
    [[nodiscard]] bool create();
    void close();
    bool isValid() const { return mFd >= 0; }

    // Sets the event; it stays set until reset(). A no-op without a descriptor.
    void set();
    // Clears the event. A no-op without a descriptor.
    void reset();
    // True while the event is set (a zero-time poll).
    bool isSet() const;
    // Waits until the event is set or timeoutMs passes (-1: no limit). True when set.
    bool wait(int timeoutMs) const;

    // The descriptor to poll for POLLIN, or -1 without one. Never read or close it directly.
    int fd() const { return mFd; }

private:
    int mFd = -1;
};

} // namespace w4
