// SID texts as they come in API requests and state files, through w4::WinSID::fromString and
// what the server then asks of a SID (its text, account, uid or gid, group membership).
//
// Invariants: a refused text leaves the SID empty; an accepted one has the binary layout and
// its text form reads back to the same bytes.
#include <string>

#include "arch/winsid.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    const std::string text(reinterpret_cast<const char*>(data), size);
    w4::WinSID sid;
    if (!sid.fromString(text)) {
        QV_FUZZ_CHECK(sid.empty());
        QV_FUZZ_CHECK(sid.toString().empty());
        return 0;
    }
    const std::vector<u8>& bytes = sid.bytes();
    QV_FUZZ_CHECK(bytes.size() >= w4::WinSID::HEADER_SIZE);
    QV_FUZZ_CHECK(bytes[0] == w4::WinSID::REVISION);
    QV_FUZZ_CHECK(bytes[1] <= w4::WinSID::MAX_SUB_AUTHORITIES);
    QV_FUZZ_CHECK(bytes.size() == w4::WinSID::HEADER_SIZE + 4u * bytes[1]);

    const std::string canonical = sid.toString();
    QV_FUZZ_CHECK(!canonical.empty());
    w4::WinSID again;
    QV_FUZZ_CHECK(again.fromString(canonical));
    QV_FUZZ_CHECK(again == sid);
    QV_FUZZ_CHECK(again.toString() == canonical);
    QV_FUZZ_CHECK(!(sid < again) && !(again < sid));

    uid_t uid = 0;
    if (sid.toUid(&uid))
        QV_FUZZ_CHECK(w4::WinSID::forUid(uid) == sid);
    gid_t gid = 0;
    if (sid.toGid(&gid))
        QV_FUZZ_CHECK(w4::WinSID::forGid(gid) == sid);
    std::string name;
    if (sid.accountName(&name))
        QV_FUZZ_CHECK(!name.empty());
    sid.isGroup();
    return 0;
}
