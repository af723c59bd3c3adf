#include "transfer/display_text.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace lobbit {

namespace {

// How much of a text is segmented at most. What is kept is at most kMaxTextBytes; a bigger
// window only matters for clusters cut down to their first marks, and those may be dropped.
constexpr std::size_t kScanBytes = 64 * 1024;

// The first kScanBytes of `text`, never ending inside a UTF-8 sequence.
std::string_view scanWindow(std::string_view text) {
    std::size_t end = std::min(text.size(), kScanBytes);
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return text.substr(0, end);
}

// The length of the part of the cluster `c` that is kept: its code points up to the first one
// past kMaxCodePointsPerChar in all or kMaxMarksPerChar marks.
std::size_t keptOfCluster(std::string_view c) {
    int32_t i = 0;
    int points = 0, marks = 0;
    const auto size = static_cast<int32_t>(c.size());
    while (i < size) {
        const int32_t at = i;
        UChar32 cp;
        U8_NEXT(c.data(), i, size, cp);
        const bool mark = cp >= 0 && (U_GET_GC_MASK(cp) & U_GC_M_MASK) != 0;
        if (++points > kMaxCodePointsPerChar || (mark && ++marks > kMaxMarksPerChar))
            return static_cast<std::size_t>(at);
    }
    return c.size();
}

}  // namespace

std::string firstChars(std::string_view text, int n, std::size_t maxBytes) {
    if (n <= 0 || maxBytes == 0) return {};
    // Fast path: when the first k + 1 bytes are ASCII without a carriage return, each of the
    // first k bytes is a character of its own.
    const std::size_t k = std::min(static_cast<std::size_t>(n), maxBytes);
    const std::size_t look = std::min(text.size(), k + 1);
    bool ascii = true;
    for (std::size_t i = 0; i < look; ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        ascii = ascii && ch < 0x80 && ch != '\r';
    }
    if (ascii) return std::string(text.substr(0, k));
    // Segments the UTF-8 in place and only as far as needed: a long text costs neither a
    // converted copy nor a pass over all of it.
    const std::string_view window = scanWindow(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, window.data(), static_cast<int64_t>(window.size()), &status), &utext_close);
    // Made once per thread: every progress row passes here, and making one costs more than using it.
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::BreakIterator* it = iterator.get();
    if (U_FAILURE(status) || it == nullptr) return {};
    it->setText(ut.get(), status);
    if (U_FAILURE(status)) return {};
    std::string out;
    int32_t start = it->first();
    for (int chars = 0; chars < n; ++chars) {
        const int32_t end = it->next();
        if (end == icu::BreakIterator::DONE) break;
        const std::string_view cluster = window.substr(start, end - start);
        const std::size_t kept = keptOfCluster(cluster);
        if (out.size() + kept > maxBytes) break;
        out.append(cluster.substr(0, kept));
        start = end;
    }
    return out;
}

std::string shownText(std::string_view text, std::size_t maxBytes) {
    return firstChars(text, INT_MAX, maxBytes);
}

std::string displayNameFrom(std::string_view raw) {
    std::string clean(scanWindow(raw));
    for (char& ch : clean)
        if (ch == '|' || ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
    return firstChars(clean, kMaxNameChars, kMaxDisplayNameBytes);
}

}  // namespace lobbit
