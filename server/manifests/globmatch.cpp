#include "server/manifests/globmatch.h"

#include <cstring>
#include <unordered_set>

namespace vq {

namespace {

constexpr size_t NONE = static_cast<size_t>(-1);

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// ASCII classification only: bytes 0x80 to 0xFF belong to no class, whatever the locale.
bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlpha(unsigned char c) { return isUpper(c) || isLower(c); }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }
bool isCntrl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool isGraph(unsigned char c) { return c > 0x20 && c < 0x7F; }
bool isPrint(unsigned char c) { return c >= 0x20 && c < 0x7F; }
bool isPunct(unsigned char c) { return isGraph(c) && !isAlnum(c); }
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isXdigit(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct CharClass {
    const char* name;  // the text after "[:"
    size_t length;
    bool (*accepts)(unsigned char);
};

constexpr CharClass CHAR_CLASSES[] = {
    {"alnum:]", 7, isAlnum}, {"alpha:]", 7, isAlpha}, {"blank:]", 7, isBlank},
    {"cntrl:]", 7, isCntrl}, {"digit:]", 7, isDigit}, {"graph:]", 7, isGraph},
    {"lower:]", 7, isLower}, {"print:]", 7, isPrint}, {"punct:]", 7, isPunct},
    {"space:]", 7, isSpace}, {"xdigit:]", 8, isXdigit}, {"upper:]", 7, isUpper},
};

// What a "**" match remembers: a state that failed. A state is the pattern and string
// positions, the kind and whether GlobFlags_Period still applies.
enum StateKind : u32 {
    // Matching from the positions with no star to go back to; a '.' at the string position
    // counts as leading (it starts an attempt or follows a '/').
    Kind_State = 0,
    // A single star's tries of the pattern after it, from the string position on.
    Kind_Loop = 1,
    // The attempts of a "**/" from the string position and after every later '/'.
    Kind_Chain = 2,
};

struct StateKey {
    size_t pattern;
    size_t string;
    u32 tag;

    bool operator==(const StateKey&) const = default;
};

struct StateKeyHash {
    size_t operator()(const StateKey& k) const noexcept {
        u64 h = k.pattern;
        h = h * 0x9E3779B97F4A7C15ull + k.string;
        h = h * 0x9E3779B97F4A7C15ull + k.tag;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

StateKey keyOf(StateKind kind, size_t pattern, size_t string, bool period) {
    return {pattern, string, (kind << 1) | (period ? 1u : 0u)};
}

// One attempt: the whole match, or one try of the pattern after a "**/".
struct Frame {
    size_t pi = 0;
    size_t si = 0;
    size_t start = 0;          // where the attempt began: a '.' here is leading
    bool period = false;       // GlobFlags_Period still applies (no single star passed yet)
    bool hasStar = false;      // the latest single star, the one backtracking point:
    size_t starPi = 0;         //   the pattern after it
    size_t starSi = 0;         //   and where its current try begins
    size_t restPi = NONE;      // a "**/" under way: the pattern after its separator,
    size_t chainFirst = 0;     //   its first attempt
    size_t chainNext = 0;      //   and the attempt in progress
    size_t pendingBegin = 0;   // this attempt's entries in Matcher::mPending
};

class Matcher {
public:
    Matcher(const char* pattern, const char* string, int flags)
        : mP(pattern), mS(string),
          mFlags(flags & GlobFlags_Globstar ? flags | GlobFlags_Pathname : flags),
          mPathname((mFlags & GlobFlags_Pathname) != 0),
          mFold((mFlags & GlobFlags_CaseFold) != 0),
          mNoEscape((mFlags & GlobFlags_NoEscape) != 0),
          mLeadingDir((mFlags & GlobFlags_LeadingDir) != 0),
          mGlobstar((mFlags & GlobFlags_Globstar) != 0),
          mMemo(mGlobstar && std::strstr(pattern, "**") != nullptr) {
        if (mPathname) {
            const char* last = std::strrchr(mS, '/');
            mLastSlash = last ? static_cast<size_t>(last - mS) : NONE;
        }
        if (mMemo) {
            const size_t length = std::strlen(mS);
            mNextSlash.resize(length + 1, NONE);
            for (size_t i = length; i-- > 0;)
                mNextSlash[i] = mS[i] == '/' ? i : mNextSlash[i + 1];
        }
    }

    int run() {
        Frame root;
        root.period = (mFlags & GlobFlags_Period) != 0;
        Frame* f = &root;
        bool resume = false;
        for (;;) {
            const Outcome outcome = advance(*f, resume);
            if (outcome == Outcome::Match)
                return GLOB_MATCH;
            if (outcome == Outcome::Descend) {
                mFrames.push_back(mChild);
                f = &mFrames.back();
                resume = false;
                continue;
            }
            if (mFrames.empty())
                return GLOB_NOMATCH;
            // The attempt failed, so did every state it had committed to.
            for (size_t i = f->pendingBegin; i < mPending.size(); ++i)
                mFailed.insert(mPending[i]);
            mPending.resize(f->pendingBegin);
            mFrames.pop_back();
            f = mFrames.empty() ? &root : &mFrames.back();
            resume = true;
        }
    }

    u64 steps() const { return mSteps; }

private:
    enum class Outcome { Match, Fail, Descend };
    enum class Go { On, Match, Mismatch, Fail, Descend };

    // Runs the attempt until it matches, fails, or starts a "**/" try (mChild).
    Outcome advance(Frame& f, bool resume) {
        if (resume) {
            f.chainNext = nextAttempt(f.chainNext);
            if (continueChain(f))
                return Outcome::Descend;
            if (!backtrack(f))
                return Outcome::Fail;
        }
        for (;;) {
            ++mSteps;
            switch (step(f)) {
            case Go::On:
                break;
            case Go::Match:
                return Outcome::Match;
            case Go::Descend:
                return Outcome::Descend;
            case Go::Fail:
                return Outcome::Fail;
            case Go::Mismatch:
                if (!backtrack(f))
                    return Outcome::Fail;
                break;
            }
        }
    }

    // One pattern element.
    Go step(Frame& f) {
        const char c = mP[f.pi];
        if (c == '\0')
            return mS[f.si] == '\0' || (mLeadingDir && mS[f.si] == '/') ? Go::Match
                                                                        : Go::Mismatch;
        if (c == '*')
            return star(f);
        char literal = c;
        if (c == '?' || c == '[') {
            if (mS[f.si] == '\0' || (mPathname && mS[f.si] == '/') || leadingPeriod(f, f.si))
                return Go::Mismatch;
            if (c == '?') {
                ++f.pi;
                ++f.si;
                return Go::On;
            }
            const char* next = nullptr;
            const int in = globMatchBracket(mP + f.pi + 1, mS[f.si], mFlags, &next);
            if (in == 1) {
                f.pi = static_cast<size_t>(next - mP);
                ++f.si;
                return Go::On;
            }
            if (in == 0)
                return Go::Mismatch;
            // No closing ']': the '[' is an ordinary character.
        } else if (c == '\\' && !mNoEscape && mP[f.pi + 1] != '\0') {
            literal = mP[++f.pi];
        }
        ++f.pi;
        const char t = mS[f.si];
        if (t == '\0' || (t != literal && !(mFold && lowerAscii(t) == lowerAscii(literal))))
            return Go::Mismatch;
        ++f.si;
        if (t == '/' && mPathname) {
            // Only a pattern '/' takes a '/' and stars stop at it, so nothing before can change
            // what follows: the star is dropped, and a "**" match remembers the state.
            f.hasStar = false;
            if (mMemo && failedBefore(Kind_State, f.pi, f.si, f.period))
                return Go::Fail;
        }
        return Go::On;
    }

    Go star(Frame& f) {
        size_t q = f.pi;
        while (mP[q] == '*')
            ++q;
        if (mGlobstar && q - f.pi >= 2) {
            if (mP[q] == '/') {
                size_t rest = q + 1;
                for (;;) {
                    size_t t = rest;
                    while (mP[t] == '*')
                        ++t;
                    if (t - rest < 2 || mP[t] != '/')
                        break;
                    rest = t + 1;
                }
                f.restPi = rest;
                f.chainFirst = f.chainNext = f.si;
                return continueChain(f) ? Go::Descend : Go::Mismatch;
            }
            if (mP[q] == '\0') {
                if (f.pi == 0 || mP[f.pi - 1] == '/')
                    return Go::Match;
                return mLeadingDir || firstSlashFrom(f.si) == NONE ? Go::Match : Go::Mismatch;
            }
            return Go::Mismatch;
        }
        if (leadingPeriod(f, f.si))
            return Go::Mismatch;
        f.period = false;
        if (mP[q] == '\0')
            return !mPathname || mLeadingDir || firstSlashFrom(f.si) == NONE ? Go::Match
                                                                             : Go::Mismatch;
        if (mP[q] == '/' && mPathname) {
            const size_t slash = firstSlashFrom(f.si);
            if (slash == NONE)
                return Go::Mismatch;
            f.pi = q;
            f.si = slash;
            return Go::On;
        }
        if (mS[f.si] == '\0')
            return Go::Mismatch;
        if (mMemo && failedBefore(Kind_Loop, q, f.si, false))
            return Go::Fail;
        f.hasStar = true;
        f.starPi = q;
        f.starSi = f.si;
        f.pi = q;
        return Go::On;
    }

    // Moves the latest star's try one character on. Earlier stars need no second try: the
    // latest one's tries cover every string the earlier ones could leave it.
    bool backtrack(Frame& f) {
        if (!f.hasStar)
            return false;
        if (mPathname && mS[f.starSi] == '/')
            return false;
        ++f.starSi;
        if (mS[f.starSi] == '\0')
            return false;
        if (mMemo && failedBefore(Kind_Loop, f.starPi, f.starSi, false))
            return false;
        f.pi = f.starPi;
        f.si = f.starSi;
        return true;
    }

    // The next "**/" attempt that may still succeed, as mChild; false when none is left.
    bool continueChain(Frame& f) {
        size_t stop = NONE;
        for (size_t k = f.chainNext; k != NONE; k = nextAttempt(k)) {
            ++mSteps;
            if (mFailed.count(keyOf(Kind_Chain, f.restPi, k, f.period))) {
                stop = k;
                break;
            }
            const StateKey start = keyOf(Kind_State, f.restPi, k, f.period);
            if (mFailed.count(start))
                continue;
            f.chainNext = k;
            mChild = Frame{};
            mChild.pi = f.restPi;
            mChild.si = k;
            mChild.start = k;
            mChild.period = f.period;
            mChild.pendingBegin = mPending.size();
            mPending.push_back(start);
            return true;
        }
        for (size_t k = f.chainFirst; k != stop; k = nextAttempt(k)) {
            ++mSteps;
            mFailed.insert(keyOf(Kind_Chain, f.restPi, k, f.period));
        }
        f.restPi = NONE;
        return false;
    }

    // True when the state failed before. Otherwise the current attempt now stands or falls
    // with it: recorded, to be remembered when the attempt fails.
    bool failedBefore(StateKind kind, size_t pi, size_t si, bool period) {
        const StateKey key = keyOf(kind, pi, si, period);
        if (mFailed.count(key))
            return true;
        mPending.push_back(key);
        return false;
    }

    bool leadingPeriod(const Frame& f, size_t i) const {
        return f.period && mS[i] == '.' &&
               (i == f.start || (mPathname && i > 0 && mS[i - 1] == '/'));
    }

    size_t firstSlashFrom(size_t i) const {
        if (!mNextSlash.empty())
            return mNextSlash[i];
        if (mLastSlash == NONE || mLastSlash < i)
            return NONE;
        return static_cast<size_t>(std::strchr(mS + i, '/') - mS);
    }

    size_t nextAttempt(size_t k) const {
        const size_t slash = firstSlashFrom(k);
        return slash == NONE ? NONE : slash + 1;
    }

    const char* mP;
    const char* mS;
    const int mFlags;
    const bool mPathname;
    const bool mFold;
    const bool mNoEscape;
    const bool mLeadingDir;
    const bool mGlobstar;
    const bool mMemo;  // "**" may start attempts: failed states are remembered
    size_t mLastSlash = NONE;
    std::vector<size_t> mNextSlash;
    std::unordered_set<StateKey, StateKeyHash> mFailed;
    std::vector<StateKey> mPending;
    std::vector<Frame> mFrames;
    Frame mChild;
    u64 mSteps = 0;
};

} // namespace

int globMatchBracket(const char* pattern, char c, int flags, const char** next) {
    const bool fold = (flags & GlobFlags_CaseFold) != 0;
    const bool noEscape = (flags & GlobFlags_NoEscape) != 0;
    const bool pathname = (flags & (GlobFlags_Pathname | GlobFlags_Globstar)) != 0;
    const char* p = pattern;
    const bool negate = *p == '!' || *p == '^';
    if (negate)
        ++p;
    const char t = fold ? lowerAscii(c) : c;
    bool found = false;
    // The first member is read before any test for ']', so a ']' there is a member.
    do {
        char m = *p++;
        if (m == '\\' && !noEscape)
            m = *p++;
        if (m == '\0')
            return -1;
        if (m == '/' && pathname)
            return 0;
        if (fold)
            m = lowerAscii(m);
        if (*p == '-' && p[1] != '\0' && p[1] != ']') {
            ++p;
            char last = *p++;
            if (last == '\\' && !noEscape)
                last = *p++;
            if (last == '\0')
                return -1;
            if (fold)
                last = lowerAscii(last);
            // Signed bytes, as the stored patterns were always compared: 0x80 to 0xFF sort
            // below 0x00, and a reversed range covers the same bytes as its forward form.
            const auto a = static_cast<signed char>(m);
            const auto b = static_cast<signed char>(last);
            const auto x = static_cast<signed char>(t);
            if (x >= (a < b ? a : b) && x <= (a < b ? b : a))
                found = true;
        } else if (m == '[' && *p == ':' && p[1] != '\0') {
            const char* name = p + 1;
            const CharClass* hit = nullptr;
            for (const CharClass& cls : CHAR_CLASSES) {
                if (std::strncmp(name, cls.name, cls.length) == 0) {
                    hit = &cls;
                    break;
                }
            }
            if (hit) {
                // Folded, t is lower case already; the upper class then takes both cases.
                const char tested = fold && hit->accepts == isUpper ? upperAscii(t) : t;
                if (hit->accepts(static_cast<unsigned char>(tested)))
                    found = true;
                p = name + hit->length;
            } else if (!(name[0] == ':' && name[1] == ']')) {
                if (t == '[')
                    found = true;
            }
            // "[::]": the '[' adds nothing and reading goes on with the ':'.
        } else if (t == m) {
            found = true;
        }
    } while (*p != ']');
    *next = p + 1;
    return found != negate ? 1 : 0;
}

int globMatch(const char* pattern, const char* string, int flags, u64* steps) {
    Matcher matcher(pattern, string, flags);
    const int result = matcher.run();
    if (steps)
        *steps = matcher.steps();
    return result;
}

bool passesFilters(const std::string& path, const std::vector<std::string>& include,
                   const std::vector<std::string>& exclude) {
    for (const std::string& pattern : exclude) {
        if (globMatch(pattern.c_str(), path.c_str(), GlobFlags_CaseFold) == GLOB_MATCH)
            return false;
    }
    if (include.empty())
        return true;
    for (const std::string& pattern : include) {
        if (globMatch(pattern.c_str(), path.c_str(), GlobFlags_CaseFold) == GLOB_MATCH)
            return true;
    }
    return false;
}

} // namespace vq
