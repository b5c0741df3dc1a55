// The asynchronous log writer: the one thread ("audit log") that writes finished console lines
// and audit records to standard output or to a command's log file.
//
// No other thread writes to the log output. Producers queue whole pieces of text; the writer
// takes the whole backlog per wake-up and writes each piece with one fprintf followed by fflush,
// adding nothing of its own. A piece equal to END_MARKER ends the writer thread; pieces queued
// behind it in the same batch are dropped, and pieces queued later are never written until the
// next start().
//
// There is one process-wide writer. Every function may be called from any thread; start(),
// shutdown() and drain() are serialised among themselves, and a thread that queues while the
// writer is being replaced either reaches the old writer before it is stopped or finds no
// writer (the piece is then dropped).
#pragma once

#include <cstdio>
#include <string>

namespace w4 {

class LogWriter {
public:
    // The piece of text that ends the writer thread (20 characters).
    static const char END_MARKER[];

    // Stops any running writer (it writes its queue to its old output first), then starts a
    // writer on `output` with an empty queue. A thread that cannot be created is not reported;
    // the writer is installed all the same and queued pieces are kept unwritten.
    static void start(FILE* output);

    // No-op without a writer. Queues the end marker, joins the thread, closes the output unless
    // it is standard output or standard error (descriptors 1 and 2), drops whatever is still
    // queued and uninstalls the writer.
    static void shutdown();

    // Queues the end marker and waits for the thread to write everything queued before it,
    // leaving the writer installed (pieces queued later are never written). Meant as the crash
    // log's pre-crash hook (the argument is its unused context), so it never hangs a crash:
    // it does nothing on the writer thread itself or on a thread that is inside a queue call or
    // a start/shutdown, and it gives up after DRAIN_TIMEOUT_MS. Allocates nothing when called
    // once per start().
    static void drain(void* context = nullptr);
    static constexpr int DRAIN_TIMEOUT_MS = 2000;

    // Hands one piece of text to the running writer. False (the text dropped) when none runs.
    [[nodiscard]] static bool queue(std::string text);

    // True while a writer is installed (its thread may have ended after drain()).
    static bool isInstalled();
    // True on the writer's own thread.
    static bool onWriterThread();
};

} // namespace w4
