/*
 * Builds the map of notices from the generated table once, on the first call.
 */
#include "server/api/thirdpartylicenses.h"

namespace vq {

const std::map<std::string, std::string>& thirdPartyNotices() {
    static const std::map<std::string, std::string> notices = [] {
        std::map<std::string, std::string> m;
        // emplace keeps the first row if a component name occurs twice.
        for (std::size_t i = 0; i < kThirdPartyNoticeCount; ++i)
            m.emplace(kThirdPartyNotices[i].component, kThirdPartyNotices[i].text);
        return m;
    }();
    return notices;
}

} // namespace vq
