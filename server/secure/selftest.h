// Start-up check that the secure channel's cryptography works on this machine: two in-memory
// ends generate fresh identity and ephemeral keys, sign and verify their halves, agree session
// keys, exchange both finished values and protect one message with every cipher. Nothing is
// fixed: keys, nonces and messages are generated at run time.
//
// QorSocketSecure::selfTest forwards here. Thread-safe (keeps no state of its own); costs four
// key generations on secp521r1, so it runs once per process.
#pragma once

namespace vq {

// True when every step succeeded; failures (library exceptions included) give false.
[[nodiscard]] bool encryptionSelfTest();

// Test seam: a fault injected into the next runs of the self-test, so that a test (in process
// or through the environment variable below for a child program) can watch it fail.
enum class SelfTestFault {
    None,
    Signature,      // a byte of end A's signed message is changed before it is verified
    ClientFinished, // a byte of the encrypted client finished value is changed in transit
    CipherPacket,   // a byte of the GMAC-protected message is changed in transit
};
void setSelfTestFaultForTest(SelfTestFault fault);

// When set to "signature", "client-finished" or "cipher-packet" in a process's environment,
// the self-test injects that fault (used by tests of the program entry).
constexpr const char* kSelfTestFaultEnvironment = "QV_TEST_SELFTEST_FAULT";

} // namespace vq
